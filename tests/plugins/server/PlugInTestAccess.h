// Lists a device object in the plug-in without discovery, for the tests and
// the fuzz target that map objects of their own or run a device over the
// scripted kernel service: the entry holds no IOKit registrations, so its
// removal releases nothing.
#pragma once

#include "plugins/server/QnASPlugInPlugIn.h"

struct QnASPlugInPlugInTestAccess {
    // One pass of discovery over the iterator's services, as a publish
    // notice runs it.
    static void handleMatchingServices(io_iterator_t inIterator) {
        QnASPlugInPlugIn::GetInstance()->HandleMatchingServices(inIterator);
    }
    static void listDevice(AudioObjectID inDeviceObjectID) {
        QnASPlugInPlugIn& plugIn = *QnASPlugInPlugIn::GetInstance();
        CAMutexLocker locker(plugIn.mMutex);
        plugIn.mDeviceInfoList.push_back(QnASPlugInPlugIn::DeviceInfo{inDeviceObjectID, 0, 0});
    }
};
