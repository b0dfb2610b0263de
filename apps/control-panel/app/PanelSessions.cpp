/*
 * Keeps named panel sessions in a function-local static map, so registration objects in other
 * files can add to it during static initialisation. Lookup and the name list read the same map,
 * and the names come back sorted.
 */
#include "apps/control-panel/app/PanelSessions.h"

#include "platform/appkit/NSApplication.h"

#include <map>

namespace hx::panel {

namespace {

std::map<std::string, PanelSession>& sessions() {
    static std::map<std::string, PanelSession> table;
    return table;
}

} // namespace

bool PanelSessionContext::terminated() const {
    return NSApp->isTerminated();
}

void registerPanelSession(const std::string& name, PanelSession session) {
    // A second registration under the same name replaces the first.
    sessions()[name] = std::move(session);
}

const PanelSession* findPanelSession(const std::string& name) {
    auto it = sessions().find(name);
    return it == sessions().end() ? nullptr : &it->second;
}

std::vector<std::string> panelSessionNames() {
    std::vector<std::string> names;
    for (const auto& [name, session] : sessions())
        names.push_back(name);
    return names;
}

} // namespace hx::panel
