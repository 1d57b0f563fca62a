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
        T* p = instance.load(std::memory_order_acquire);
        if (p != nullptr)
            return p;
        std::lock_guard<std::mutex> lock(mutex);
        p = instance.load(std::memory_order_relaxed);
        if (p == nullptr)
        {
            p = new T();
            instance.store(p, std::memory_order_release);
            // Built after T's constructor, so after the singletons T itself uses (the logger,
            // say): at exit T is deleted before them and may still use them.
            static Reaper reaper;
            (void)reaper;
        }
        return p;
    }

    // Any thread. Takes the instance out under the mutex and deletes it (no-op when none).
    // Callers must make sure no other thread still uses the instance.
    static void DestroyInstance()
    {
        std::lock_guard<std::mutex> lock(mutex);
        delete instance.exchange(nullptr, std::memory_order_acq_rel);
    }

    // True when an instance currently exists (no creation).
    static bool HasInstance() { return instance.load(std::memory_order_acquire) != nullptr; }

protected:
    CSingleton() = default;
    virtual ~CSingleton() = default;
    CSingleton(const CSingleton&) = delete;
    CSingleton& operator=(const CSingleton&) = delete;

private:
    // Deletes an instance still alive at process exit.
    struct Reaper
    {
        ~Reaper() { DestroyInstance(); }
    };

    // Constant-initialized, so usable at any time, also while other statics are destroyed.
    static inline std::atomic<T*> instance{nullptr};
    static inline std::mutex mutex;
};
