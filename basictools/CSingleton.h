#pragma once
// Process-wide singletons, created on first use and destroyed explicitly.
#include <atomic>
#include <mutex>

template <class T>
class CSingleton
{
public:
    // Any thread. Fast path without locking once the instance exists; creation is
    // double-checked under the singleton's mutex so exactly one instance is built.
    static T* GetInstance()
    {
        Holder& h = holder();
        T* p = h.instance.load(std::memory_order_acquire);
        if (p != nullptr)
            return p;
        std::lock_guard<std::mutex> lock(h.mutex);
        p = h.instance.load(std::memory_order_relaxed);
        if (p == nullptr)
        {
            p = new T();
            h.instance.store(p, std::memory_order_release);
        }
        return p;
    }

    // Any thread. Takes the instance out under the mutex and deletes it (no-op when none).
    // Callers must make sure no other thread still uses the instance.
    static void DestroyInstance()
    {
        Holder& h = holder();
        std::lock_guard<std::mutex> lock(h.mutex);
        T* old = h.instance.exchange(nullptr, std::memory_order_acq_rel);
        delete old;
    }

    // True when an instance currently exists (no creation).
    static bool HasInstance() { return holder().instance.load(std::memory_order_acquire) != nullptr; }

protected:
    CSingleton() = default;
    virtual ~CSingleton() = default;
    CSingleton(const CSingleton&) = delete;
    CSingleton& operator=(const CSingleton&) = delete;

private:
    // The owning pointer and its mutex; an instance still alive at process exit is deleted then.
    struct Holder
    {
        std::atomic<T*> instance{nullptr};
        std::mutex mutex;
        ~Holder() { delete instance.exchange(nullptr); }
    };
    static Holder& holder()
    {
        static Holder h;
        return h;
    }
};
