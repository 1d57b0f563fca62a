#pragma once
// Process-wide singletons, created on first use and destroyed explicitly.
#include <atomic>
#include <memory>
#include <mutex>

template <class T>
class CSingleton
{
public:
    // Any thread. Fast path without locking once the instance exists; creation is
    // double-checked under the singleton's mutex so exactly one instance is built.
    static T* GetInstance()
    {
        T* p = instancePtr().load(std::memory_order_acquire);
        if (p != nullptr)
            return p;
        std::lock_guard<std::mutex> lock(mutex());
        p = instancePtr().load(std::memory_order_relaxed);
        if (p == nullptr)
        {
            owner().reset(new T());
            p = owner().get();
            instancePtr().store(p, std::memory_order_release);
        }
        return p;
    }

    // Any thread. Takes the instance out under the mutex and deletes it (no-op when none).
    // Callers must make sure no other thread still uses the instance.
    static void DestroyInstance()
    {
        std::lock_guard<std::mutex> lock(mutex());
        std::unique_ptr<T> old(std::move(owner()));
        instancePtr().store(nullptr, std::memory_order_release);
        old.reset();
    }

    // True when an instance currently exists (no creation).
    static bool HasInstance() { return instancePtr().load(std::memory_order_acquire) != nullptr; }

protected:
    CSingleton() = default;
    virtual ~CSingleton() = default;
    CSingleton(const CSingleton&) = delete;
    CSingleton& operator=(const CSingleton&) = delete;

private:
    // The owning pointer deletes a still-living instance at process exit.
    static std::unique_ptr<T>& owner()
    {
        static std::unique_ptr<T> o;
        return o;
    }
    static std::atomic<T*>& instancePtr()
    {
        static std::atomic<T*> p{nullptr};
        return p;
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
};
