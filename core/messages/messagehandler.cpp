/*
 * Implements the message chain: the manager owns a head handler, each handler forwards to its
 * successor, and the last link decides what happens to the message. Reports enter through
 * MessageHandlerManager::handleMessage, which holds the manager's mutex for the whole walk down
 * the chain, so messages pass through it one at a time.
 */
#include "messages/messagehandler.h"
#include "messages/singleton_p.h"

#include <cstdio>
#include <exception>

namespace CVCore {

namespace {

// True while an exception is being handled on this thread, so that `throw;` is valid.
bool handlingException()
{
    // std::current_exception is non-null only while a catch block (or code it calls) is running,
    // which is the only place where a bare throw; rethrows instead of calling std::terminate.
    return std::current_exception() != nullptr;
}

} // namespace

IMessageHandler::IMessageHandler() = default;
IMessageHandler::IMessageHandler(const IMessageHandler &other) = default;
IMessageHandler &IMessageHandler::operator=(const IMessageHandler &other) = default;
IMessageHandler::~IMessageHandler() = default;

void IMessageHandler::setNextHandler(IMessageHandler *handler)
{
    m_pNextHandler = handler;
}

void IMessageHandler::handleMessage(CVMessage &message)
{
    if (m_pNextHandler) {
        m_pNextHandler->handleMessage(message);
        return;
    }
    // Reached only at the end of the chain, and the rethrow ignores the message level, so any
    // message reported from inside a catch block carries the caught exception out of
    // handleMessage.
    if (handlingException())
        throw;
}

DefaultMessageHandler::DefaultMessageHandler() = default;
DefaultMessageHandler::DefaultMessageHandler(const DefaultMessageHandler &other) = default;
DefaultMessageHandler &DefaultMessageHandler::operator=(const DefaultMessageHandler &other) = default;
DefaultMessageHandler::~DefaultMessageHandler() = default;

void DefaultMessageHandler::handleMessage(CVMessage &message)
{
    // The base class forwards to the successor, so a head that has a successor acts as a plain
    // link.
    if (nextHandler()) {
        IMessageHandler::handleMessage(message);
        return;
    }
    // With no successor, informations, warnings and errors end here silently, even inside a catch
    // block.
    if (message.getMessageLevel() != MessFatal)
        return;
    if (handlingException())
        throw;
    // Nobody listens, but a fatal report must not vanish without a trace.
    std::fprintf(stderr, "Fatal: %s (%s)\n", qPrintable(message.getMessage()),
                 qPrintable(message.getMessageOrigin()));
}

Singleton<MessageHandlerManager> MessageHandlerManager::m_pInstance;

// Starting with a default head means handleMessage has a head to call before any handler is
// installed.
MessageHandlerManager::MessageHandlerManager() : m_pHeadHandler(new DefaultMessageHandler) { }

MessageHandlerManager::~MessageHandlerManager()
{
    delete m_pHeadHandler;
}

MessageHandlerManager &MessageHandlerManager::instance()
{
    // Two threads racing on the very first report must still end up with one chain.
    return *m_pInstance.instance([] { return new MessageHandlerManager; });
}

void MessageHandlerManager::finalize()
{
    m_pInstance.finalize([](MessageHandlerManager *manager) { delete manager; });
}

void MessageHandlerManager::setMessageHandler(IMessageHandler *handler)
{
    QMutexLocker locker(&m_mutex);
    // Without this check, installing the current head again would delete it and keep a dangling
    // head; a null handler is accepted and turns handleMessage into a no-op.
    if (handler == m_pHeadHandler)
        return;
    // The mutex is held during the delete, so no message can be walking the old chain while it is
    // destroyed; only the head is deleted, and its successors stay with their installers.
    delete m_pHeadHandler;
    m_pHeadHandler = handler;
}

void MessageHandlerManager::handleMessage(CVMessage &message)
{
    QMutexLocker locker(&m_mutex);
    // If a handler rethrows, QMutexLocker unlocks during unwinding, so the exception reaches the
    // reporter without leaving the chain locked.
    if (m_pHeadHandler)
        m_pHeadHandler->handleMessage(message);
}

} // namespace CVCore
