// The host the plug-in's stored preferences go through: a server host with
// the plug-in's storage name, installed as the plug-in's host.
#pragma once

#include <memory>

#include "platform/coreaudio/ServerHost.h"
#include "plugins/server/QnASPlugInPlugIn.h"

namespace servertest {

inline void startStorageHost(std::unique_ptr<hx::coreaudio::ServerHost>& host) {
    hx::coreaudio::ServerHostOptions options;
    options.processName = "";
    options.storageName = "hx5100";
    host = std::make_unique<hx::coreaudio::ServerHost>(options);
    QnASPlugInPlugIn::sHost = host->hostInterface();
}

inline void stopStorageHost(std::unique_ptr<hx::coreaudio::ServerHost>& host) {
    QnASPlugInPlugIn::sHost = nullptr;
    host.reset();
}

} // namespace servertest
