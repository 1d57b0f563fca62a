#pragma once
// Synchronous publish/subscribe used by the update engine. Not thread-safe: the engine and
// its listeners all live on the UI message thread.
#include <set>

namespace Korvane
{
template <class E>
class IEventListener
{
public:
    virtual ~IEventListener() = default;
    virtual void OnEvent(const E& event) = 0;
};

template <class E>
class EventSource
{
public:
    virtual ~EventSource() = default;

    void AddListener(IEventListener<E>* listener) { listeners.insert(listener); }
    void RemoveListener(IEventListener<E>* listener) { listeners.erase(listener); }

    // Calls every listener in address order on the calling thread. Listeners must not add
    // or remove listeners of this source from inside OnEvent.
    void Notify(const E& event)
    {
        for (IEventListener<E>* listener : listeners)
            if (listener != nullptr)
                listener->OnEvent(event);
    }

private:
    std::set<IEventListener<E>*> listeners;
};
} // namespace Korvane
