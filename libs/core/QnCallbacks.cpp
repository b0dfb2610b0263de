/*
 * Holds the library's init tag and two callback lists. Exit callbacks are pushed on a lock-free
 * stack in memoryAlloc memory; runExitCallbacks runs them newest first and frees each node after
 * its callback. Post-init nodes register when constructed and unlink when destroyed. Before the
 * tag equals kInitTagInitialised, a node is queued for postInitProcess; after that, its callback
 * runs at once on the registering thread.
 */
#include "libs/core/QnCallbacks.h"

#include "libs/core/QnCoreInternal.h"
#include "libs/core/QnExitList.h"
#include "libs/core/QnMemory.h"
#include "libs/core/QnPostInitList.h"

namespace Core {

qn_uint64 gInitTag = 0;
AtExitNode* _AtExitNode_root = nullptr;
CallbackNode* _PostInitRoot = nullptr;
CallbackNode* _PostInitLast = nullptr;

namespace {
constinit QnQueue::PostInitList<CallbackNode> sPostInit(_PostInitRoot, _PostInitLast);
constinit QnQueue::ExitList<AtExitNode> sExitList(_AtExitNode_root);
} // namespace

qn_uint64 initTag() {
    return __atomic_load_n(&gInitTag, __ATOMIC_ACQUIRE);
}

void setInitTag(qn_uint64 tag) {
    __atomic_store_n(&gInitTag, tag, __ATOMIC_RELEASE);
}

bool atExit(void (*fn)(void*), void* arg) {
    return sExitList.add(fn, arg, [](qn_uint64 size) { return memoryAlloc(size); });
}

void runExitCallbacks() {
    sExitList.runAll([](AtExitNode* node) { memoryFree(node); });
}

CallbackNode::CallbackNode(Callback fn, void* data, qn_uint32 level)
    : mpfnCallback(fn), mpData(data), mpNext(nullptr), mLevel(level) {
    atPostInit(this);
}

CallbackNode::~CallbackNode() {
    sPostInit.unlink(this);
}

void atPostInit(CallbackNode* node) {
    // A null node or callback is ignored, so it is neither queued nor run.
    if (!node || !node->mpfnCallback) return;
    if (initTag() == kInitTagInitialised) {
        node->mpfnCallback(node);
        return;
    }
    sPostInit.append(node);
}

void postInitProcess(qn_uint32 level) {
    sPostInit.process(level, [](CallbackNode* node) { node->mpfnCallback(node); });
}

} // namespace Core
