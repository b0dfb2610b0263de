// The server host's inner state, shared by its files: the host record the
// plug-in holds, the serial worker threads N and K, and one record per
// device with its IO thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>
#include <sys/types.h>

#include "platform/base/HXFileStamp.h"
#include "platform/base/HXClock.h"
#include "platform/coreaudio/ServerHost.h"

namespace hx::coreaudio {

// A serial worker thread taking part in virtual time: tasks run in the
// order posted.
class ServerWorker {
public:
    explicit ServerWorker(const char* name);
    ~ServerWorker(); // ends the thread after the tasks already posted
    void post(std::function<void()> task);
    // Waits until no task is queued or running.
    void waitIdle();
    void stop();

private:
    void run(hx::clock::Reservation seat);

    const char* mName;
    std::mutex mMutex;
    hx::clock::Condition mCondition;
    std::deque<std::function<void()>> mTasks;
    bool mBusy = false;
    bool mStopping = false;
    std::thread mThread;
};

// The record handed to the plug-in as its host. It lives on after the host
// (the plug-in keeps the pointer); its calls then answer 'stop'.
struct ServerHostRecord {
    AudioServerPlugInHostInterface interface;
    std::shared_mutex lock;
    ServerHost::Impl* host = nullptr;
};

// One stream's IO buffer between two canaries.
struct ServerStreamBuffer {
    AudioObjectID stream = 0;
    UInt32 bytes = 0;
    std::vector<UInt8> storage;
    UInt8* data() { return storage.data() + kCanaryBytes; }
    // A float client's buffers (made with the stream's, never on the IO thread).
    AudioStreamBasicDescription format{};
    std::vector<float> floats;
    std::vector<std::int32_t> words;
    static constexpr std::size_t kCanaryBytes = 64;
};

struct ServerDevice {
    ServerDeviceInfo info;
    // Clients and their IO starts; the control lock orders start, stop and
    // configuration changes (never taken by the IO thread).
    std::mutex control;
    std::map<UInt32, int> clientStarts;
    int startCount = 0;
    ServerClientIO clientIO;

    // The IO thread and its hand-over state, under ioMutex.
    std::mutex ioMutex;
    hx::clock::Condition ioCondition;
    std::thread ioThread;
    bool ioStop = false;
    bool parkRequested = false;
    bool parked = false;
    bool resumed = false; // anchor anew (after a start or a resume)
    std::vector<ServerStreamBuffer> buffers[2];
    ServerDeviceInfo ioInfo; // the formats the buffers were made for
};

struct ServerHost::Impl {
    explicit Impl(ServerHostOptions o);

    ServerHostOptions options;
    ServerHostRecord* record = nullptr;
    // Published once by the load, read by the caller's, N's, K's and the IO
    // threads: a host-interface call may come before any driver is there.
    std::atomic<AudioServerPlugInDriverRef> driver{nullptr};
    std::atomic<bool> down{false};

    mutable std::mutex devicesMutex;
    std::map<AudioObjectID, std::unique_ptr<ServerDevice>> deviceRecords;
    // The records marked listed: the list enumerate() last read, and a
    // device a configuration change read again since (under devicesMutex).
    std::vector<AudioObjectID> listedRecords;
    UInt32 nextClientID = 1;

    mutable std::mutex notesMutex;
    std::vector<PropertiesChangedCall> calls;
    std::vector<
        std::pair<std::pair<AudioObjectID, AudioObjectPropertyAddress>, ServerPropertyListener>>
        listeners;
    std::vector<ConfigurationChangeRecord> changes;
    std::atomic<std::uint64_t> changesBegun{0};
    bool abortNext = false;

    mutable std::mutex storageMutex;
    // The storage file as last read whole (null: read it at the next call)
    // and what the file system said of it then: the same file unchanged is
    // not read and parsed again at every call (ServerHost_Storage.cpp).
    std::shared_ptr<const void> storageRead;
    hx::FileStamp storageStamp;
    // The bytes this host last wrote to the file, when storageRead is what
    // it wrote (empty otherwise).
    std::string storageWritten;
    // Per key, the XML text of the value this host last stored (a mutable
    // CFDictionary of CFData), while storageRead is the file it read or
    // wrote since; null otherwise.
    std::shared_ptr<const void> storageTexts;
    // The storage file's path as last mapped, and the path root it was
    // mapped under (storagePath()).
    mutable std::string storagePathRoot, storagePathMapped;

    std::atomic<std::uint64_t> cycles{0}, stampErrors{0}, drops{0}, canaryHits{0}, changeCount{0};
    std::atomic<std::uint64_t> cycleCpuNanos{0};
    std::atomic<std::uint64_t> storageWrites{0};

    std::unique_ptr<ServerWorker> notifier;     // N
    std::unique_ptr<ServerWorker> configurator; // K

    ServerDevice* find(AudioObjectID id);

    // Host interface calls.
    OSStatus propertiesChanged(AudioObjectID object, UInt32 count,
                               const AudioObjectPropertyAddress* addresses);
    OSStatus copyFromStorage(CFStringRef key, CFPropertyListRef* out);
    OSStatus writeToStorage(CFStringRef key, CFPropertyListRef value);
    OSStatus requestConfigurationChange(AudioObjectID device, UInt64 action, void* info);

    // On N.
    void enumerate();
    bool readDevice(ServerDeviceInfo& info);
    void runListeners(const PropertiesChangedCall& call);
    // On K.
    void configure(AudioObjectID device, UInt64 action, void* info);

    // Storage file.
    std::string storagePath() const;
    CFMutableDictionaryRef loadStorage();
    CFDictionaryRef readStorage();
    bool saveStorage(CFDictionaryRef all);

    // IO (ServerHost_IO.cpp).
    void makeBuffers(ServerDevice& d);
    void startIOThread(ServerDevice& d);
    void endIOThread(ServerDevice& d);
    void park(ServerDevice& d);
    void resume(ServerDevice& d);
    void ioThreadMain(ServerDevice* d);
};

} // namespace hx::coreaudio
