/*
 * A process-wide registry that maps audio object IDs to plug-in objects and counts the references
 * held on each object. Each object has one ObjectInfo entry holding its pointer, its reference
 * count and every ID mapped to it. mEntryObjects lists the same pointers at the same positions so
 * that searches by object read a flat array. A paged index turns an ID into its entry's position
 * plus one. Every public call locks mMutex, and an object whose count reaches zero is removed
 * under the lock but deleted afterwards on the global serial queue.
 */
#include "plugins/server/QnASPlugInObjectMap.h"

#include <algorithm>

#include "plugins/server/CADispatchQueue.h"

namespace {

// GetNextObjectID hands out IDs from here upward, so the first ID it issues is 32.
constexpr UInt32 kFirstObjectID = 32;
constexpr std::size_t kReservedEntries = 256;
// Index pages addressed before the page list first grows.
constexpr std::size_t kReservedIndexPages = 64;
// A device answers for itself, its streams and its controls.
constexpr std::size_t kReservedIDsPerEntry = 16;
// Reference counts stop at this value: CopyObjectByObjectID refuses to go past it and RetainObject
// stops incrementing.
constexpr UInt64 kMaxReferenceCount = ~UInt64(0);

} // namespace

QnASPlugInObjectMap* QnASPlugInObjectMap::sInstance = nullptr;

QnASPlugInObjectMap::QnASPlugInObjectMap()
    : mMutex("QnASPlugInObjectMap Mutex"), mNextObjectID(kFirstObjectID) {
    // ObjectInfo pointers into this list are held only under the lock, because a later push_back
    // may move the list's storage.
    mObjectInfoList.reserve(kReservedEntries);
    mEntryObjects.reserve(kReservedEntries);
    mIndex.reserve(kReservedIndexPages);
}

void QnASPlugInObjectMap::StaticInitializer() {
    sInstance = new QnASPlugInObjectMap();
}

QnASPlugInObjectMap& QnASPlugInObjectMap::Instance() {
    // The once-only guard of a function-local static: after the first call a
    // single acquire load, which the IO path's lookups can afford.
    static QnASPlugInObjectMap* const instance = [] {
        StaticInitializer();
        return sInstance;
    }();
    return *instance;
}

// The index names each mapped ID's entry, so the IO path's lookup is two
// loads, not a walk over the entries and their IDs.
QnASPlugInObjectMap::ObjectInfo* QnASPlugInObjectMap::FindByID(AudioObjectID inObjectID) {
    const std::size_t page = inObjectID / kIndexPageIDs;
    if (page >= mIndex.size() || !mIndex[page]) return nullptr;
    // A slot holds the entry's position plus one, so 0 means unmapped; an ID whose entry is at
    // position 0 stores 1.
    const UInt32 entry = mIndex[page]->entry[inObjectID % kIndexPageIDs];
    if (entry == 0) return nullptr;
    // This remembers the position, so a FindByObject call that follows for the same object
    // succeeds on its first check.
    mLastFound = entry - 1;
    return &mObjectInfoList[entry - 1];
}

void QnASPlugInObjectMap::IndexID(AudioObjectID inObjectID, std::size_t inEntry) {
    const std::size_t page = inObjectID / kIndexPageIDs;
    // Resizing adds null pages, and only pages that get written are allocated.
    if (page >= mIndex.size()) mIndex.resize(page + 1);
    if (!mIndex[page]) {
        mIndex[page] = std::make_unique<IndexPage>();
        ++mIndexPages;
    }
    UInt32& slot = mIndex[page]->entry[inObjectID % kIndexPageIDs];
    // mapped counts the page's non-zero slots, and it grows only when an empty slot is filled, so
    // re-indexing an ID, as RemoveEntry does, doesn't count it twice.
    if (slot == 0) ++mIndex[page]->mapped;
    slot = UInt32(inEntry + 1);
}

void QnASPlugInObjectMap::UnindexID(AudioObjectID inObjectID) {
    const std::size_t page = inObjectID / kIndexPageIDs;
    if (page >= mIndex.size() || !mIndex[page]) return;
    UInt32& slot = mIndex[page]->entry[inObjectID % kIndexPageIDs];
    // A slot that is already empty returns here, so mapped is never decremented twice for the same
    // ID.
    if (slot == 0) return;
    slot = 0;
    // A page is freed when its last ID goes, but mIndex itself never shrinks.
    if (--mIndex[page]->mapped == 0) {
        mIndex[page].reset();
        --mIndexPages;
    }
}

std::size_t QnASPlugInObjectMap::IndexPages() {
    QnASPlugInObjectMap& map = Instance();
    CAMutexLocker locker(map.mMutex);
    return map.mIndexPages;
}

QnASPlugInObjectMap::ObjectInfo*
QnASPlugInObjectMap::FindByObject(const QnASPlugInObject* inObject) {
    const std::size_t n = mEntryObjects.size();
    QnASPlugInObject* const* objects = mEntryObjects.data();
    // The last position found is checked first, and only then is the pointer array scanned from
    // the start.
    if (mLastFound < n && objects[mLastFound] == inObject) return &mObjectInfoList[mLastFound];
    for (std::size_t i = 0; i < n; ++i)
        if (objects[i] == inObject) {
            mLastFound = i;
            return &mObjectInfoList[i];
        }
    return nullptr;
}

// The entries after it move down one place, their IDs' index with them.
void QnASPlugInObjectMap::RemoveEntry(ObjectInfo* inEntry) {
    for (AudioObjectID id : inEntry->mObjectIDs)
        UnindexID(id);
    // inEntry must point into mObjectInfoList, because its position is taken from the pointer
    // difference.
    const std::size_t at = std::size_t(inEntry - mObjectInfoList.data());
    mObjectInfoList.erase(mObjectInfoList.begin() + std::ptrdiff_t(at));
    mEntryObjects.erase(mEntryObjects.begin() + std::ptrdiff_t(at));
    // Removing position 2 of 5 moves the entries at 3 and 4 down to 2 and 3, and their IDs' slots
    // are rewritten from 4 and 5 to 3 and 4.
    for (std::size_t i = at; i < mObjectInfoList.size(); ++i)
        for (AudioObjectID id : mObjectInfoList[i].mObjectIDs)
            IndexID(id, i);
    // The remembered position may now name another entry or none at all.
    mLastFound = 0;
}

void QnASPlugInObjectMap::DeleteLater(QnASPlugInObject* inObject) {
    // The caller never deletes the object itself; the deletion is queued onto the global serial
    // queue.
    CADispatchQueue::GetGlobalSerialQueue().Dispatch(false, [inObject] { delete inObject; });
}

UInt32 QnASPlugInObjectMap::GetNextObjectID() {
    QnASPlugInObjectMap& map = Instance();
    CAMutexLocker locker(map.mMutex);
    return map.mNextObjectID++;
}

bool QnASPlugInObjectMap::MapObject(AudioObjectID inObjectID, QnASPlugInObject* inObject) {
    // ID 0 and a null object are rejected.
    if (inObjectID == 0 || !inObject) return false;
    QnASPlugInObjectMap& map = Instance();
    CAMutexLocker locker(map.mMutex);
    // An ID that is already mapped fails here, whether it belongs to this object or to another
    // one.
    if (map.FindByID(inObjectID)) return false;
    // A known object gains the ID inside its existing entry, and its reference count stays as it
    // was.
    if (ObjectInfo* info = map.FindByObject(inObject)) {
        map.IndexID(inObjectID, std::size_t(info - map.mObjectInfoList.data()));
        info->mObjectIDs.push_back(inObjectID);
        return true;
    }
    // The new entry's position is the current list size, and it starts with one reference, which
    // is the map's own.
    map.IndexID(inObjectID, map.mObjectInfoList.size());
    ObjectInfo info{inObject, 1, {}};
    info.mObjectIDs.reserve(kReservedIDsPerEntry);
    info.mObjectIDs.push_back(inObjectID);
    map.mObjectInfoList.push_back(std::move(info));
    map.mEntryObjects.push_back(inObject);
    return true;
}

void QnASPlugInObjectMap::UnmapObject(AudioObjectID inObjectID, QnASPlugInObject* inObject) {
    if (inObjectID == 0 || !inObject) return;
    QnASPlugInObjectMap& map = Instance();
    QnASPlugInObject* toDelete = nullptr;
    {
        CAMutexLocker locker(map.mMutex);
        ObjectInfo* info = map.FindByID(inObjectID);
        if (!info || info->mObject != inObject) return;
        auto& ids = info->mObjectIDs;
        ids.erase(std::find(ids.begin(), ids.end(), inObjectID));
        map.UnindexID(inObjectID);
        // An object that still has other IDs stays mapped, and its count is unchanged.
        if (!ids.empty()) return;
        // Hidden now; the map's own reference goes, holders keep theirs.
        if (--info->mReferenceCount == 0) {
            toDelete = info->mObject;
            map.RemoveEntry(info);
        }
    }
    // The delete is queued after the lock has been released.
    if (toDelete) DeleteLater(toDelete);
}

QnASPlugInObject* QnASPlugInObjectMap::CopyObjectByObjectID(AudioObjectID inObjectID) {
    if (inObjectID == 0) return nullptr;
    QnASPlugInObjectMap& map = Instance();
    CAMutexLocker locker(map.mMutex);
    ObjectInfo* info = map.FindByID(inObjectID);
    // Each successful copy adds a reference, which the caller gives back with ReleaseObject; at
    // the maximum count the call returns null instead.
    if (!info || info->mReferenceCount == kMaxReferenceCount) return nullptr;
    ++info->mReferenceCount;
    return info->mObject;
}

UInt64 QnASPlugInObjectMap::RetainObject(QnASPlugInObject* inObject) {
    if (!inObject) return 0;
    QnASPlugInObjectMap& map = Instance();
    CAMutexLocker locker(map.mMutex);
    ObjectInfo* info = map.FindByObject(inObject);
    if (!info) return 0;
    if (info->mReferenceCount != kMaxReferenceCount) ++info->mReferenceCount;
    return info->mReferenceCount;
}

UInt64 QnASPlugInObjectMap::ReleaseObject(QnASPlugInObject* inObject) {
    if (!inObject) return 0;
    QnASPlugInObjectMap& map = Instance();
    QnASPlugInObject* toDelete = nullptr;
    UInt64 remaining = 0;
    {
        CAMutexLocker locker(map.mMutex);
        ObjectInfo* info = map.FindByObject(inObject);
        // An unknown object and a count already at 0 both return 0, the same value that is
        // returned when the last reference goes.
        if (!info || info->mReferenceCount == 0) return 0;
        remaining = --info->mReferenceCount;
        if (remaining == 0) {
            toDelete = info->mObject;
            map.RemoveEntry(info);
        }
    }
    if (toDelete) DeleteLater(toDelete);
    return remaining;
}

void QnASPlugInObjectMap::DestroyObject(QnASPlugInObject* inObject) {
    if (!inObject) return;
    QnASPlugInObjectMap& map = Instance();
    {
        CAMutexLocker locker(map.mMutex);
        // A mapped object is left to its reference count, and only an object the map doesn't know
        // is deleted, right away and outside the lock.
        if (map.FindByObject(inObject)) return;
    }
    delete inObject;
}

void QnASPlugInObjectMap::Dump() {
    QnASPlugInObjectMap& map = Instance();
    CAMutexLocker locker(map.mMutex);
}
