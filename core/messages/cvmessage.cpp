/*
 * Implements the technical message value. Text, level and origin are fixed at construction, and
 * labelled pairs are kept in insertion order and read back one by one through a cursor that
 * addExtraInfo and beginExtraInfo rewind. handleMessage is the one exit of a message: a handler
 * gets it by reference, or else a copy leaves as an exception.
 */
#include "messages/cvmessage.h"
#include "messages/messagehandler.h"

namespace CVCore {

CVMessage::CVMessage(const QString &message, MessSeverity level, const QString &origin)
    : m_sMessage(message), m_eLevel(level), m_sOrigin(origin)
{
}

CVMessage::CVMessage(const CVMessage &other)
    : m_sMessage(other.m_sMessage),
      m_eLevel(other.m_eLevel),
      m_sOrigin(other.m_sOrigin),
      m_lExtraInfo(other.m_lExtraInfo),
      m_nCursor(0)
{
}

CVMessage &CVMessage::operator=(const CVMessage &other)
{
    m_sMessage = other.m_sMessage;
    m_eLevel = other.m_eLevel;
    m_sOrigin = other.m_sOrigin;
    m_lExtraInfo = other.m_lExtraInfo;
    m_nCursor = other.m_nCursor;
    return *this;
}

CVMessage::~CVMessage() = default;

QString CVMessage::getMessage() const
{
    return m_sMessage;
}

MessSeverity CVMessage::getMessageLevel() const
{
    return m_eLevel;
}

QString CVMessage::getMessageOrigin() const
{
    return m_sOrigin;
}

void CVMessage::addExtraInfo(const QString &key, const QString &value)
{
    m_lExtraInfo.append(qMakePair(key, value));
    // Rewinding here means a reader that was midway starts again from the first pair.
    m_nCursor = 0;
}

void CVMessage::beginExtraInfo()
{
    m_nCursor = 0;
}

bool CVMessage::getNextExtraInfo(QString &key, QString &value)
{
    // With two pairs, successive calls return the first, then the second, then false until the
    // cursor is rewound.
    if (m_nCursor >= m_lExtraInfo.size())
        return false;
    const auto &pair = m_lExtraInfo.at(m_nCursor++);
    key = pair.first;
    value = pair.second;
    return true;
}

void CVMessage::handleMessage(IMessageHandler *handler)
{
    if (handler) {
        handler->handleMessage(*this);
        return;
    }
    // The thrown object is built by the copy constructor, so a catcher reads its pairs from the
    // first one.
    throw CVMessage(*this);
}

} // namespace CVCore
