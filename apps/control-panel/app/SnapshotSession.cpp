// The `snapshot` session: the panel as it first shows with the unit
// connected, written as "snapshot.png" in the session's folder.
#include "apps/control-panel/app/PanelSteps.h"

namespace hx::panel {
namespace {

bool snapshot(PanelSessionContext& ctx) {
    if (!steps::waitConnected(ctx)) return false;
    // The first level polls and read-outs drawn.
    ctx.idle(0.5);
    return steps::writePicture(ctx, "snapshot.png");
}

const PanelSessionRegistration registration("snapshot", snapshot);

} // namespace
} // namespace hx::panel
