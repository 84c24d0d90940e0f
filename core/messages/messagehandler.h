#ifndef CVCORE_MESSAGEHANDLER_H
#define CVCORE_MESSAGEHANDLER_H

#include "corvanecore_global.h"
#include "messages/cvmessage.h"

#include <QMutex>

namespace CVCore {

template<typename T> class Singleton;

// A link of the message chain. A handler does not own its successor.
// Handlers run on the reporting thread while the chain's locks are held: a handler
// must not report through logInform/logWarning/logError or the manager itself.
class CORVANECORE_EXPORT IMessageHandler
{
public:
    virtual ~IMessageHandler();
    // Passes the message on to the next handler. At the end of the chain the message
    // is dropped, except inside an exception handler, where the exception being
    // handled is thrown on (the plug-in frame passes caught messages this way).
    virtual void handleMessage(CVMessage &message);

    void setNextHandler(IMessageHandler *handler);

protected:
    IMessageHandler();
    IMessageHandler(const IMessageHandler &other);
    IMessageHandler &operator=(const IMessageHandler &other);

    IMessageHandler *nextHandler() const { return m_pNextHandler; }

private:
    IMessageHandler *m_pNextHandler = nullptr;
};

// The head of a new chain: passes messages on when it has a successor and drops
// informations, warnings and errors otherwise. A fatal message that reaches its end
// is thrown on inside an exception handler and printed to stderr outside one.
class CORVANECORE_EXPORT DefaultMessageHandler : public IMessageHandler
{
public:
    DefaultMessageHandler();
    DefaultMessageHandler(const DefaultMessageHandler &other);
    DefaultMessageHandler &operator=(const DefaultMessageHandler &other);
    ~DefaultMessageHandler() override;

    void handleMessage(CVMessage &message) override;
};

// The process-wide chain. Owns its head handler; whatever hangs behind the head
// stays owned by whoever installed it. Lives from the first instance() call until
// finalize(). The host installs its handler before other threads start reporting.
class CORVANECORE_EXPORT MessageHandlerManager
{
public:
    static MessageHandlerManager &instance();
    static void finalize();

    // Deletes the current head and makes `handler` the head, owned from now on.
    void setMessageHandler(IMessageHandler *handler);
    void handleMessage(CVMessage &message);

    MessageHandlerManager(const MessageHandlerManager &) = delete;
    MessageHandlerManager &operator=(const MessageHandlerManager &) = delete;

private:
    MessageHandlerManager();
    ~MessageHandlerManager();

    IMessageHandler *m_pHeadHandler;
    QMutex m_mutex; // guards m_pHeadHandler and serialises the chain

    static Singleton<MessageHandlerManager> m_pInstance;
};

} // namespace CVCore

#endif // CVCORE_MESSAGEHANDLER_H
