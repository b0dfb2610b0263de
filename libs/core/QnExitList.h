// The list of exit callbacks, the one list behind both the user build
// (QnCallbacks) and the kernel build (kcore/KernelCore) of the core library:
// registration pushes a node from the build's memory on top, from any thread
// without a lock; shutdown runs the nodes newest first, each unlinked before
// its callback runs and freed after it, so a callback that registers
// another has it run too. Header-only over the node type (anything with
// mpfnCallback, mpArg and mpNext), so each build carries its own copy and
// nothing here can meet the other build's symbols at link time.
#pragma once

#include <cstddef>

namespace QnQueue {

template <class Node> class ExitList {
public:
    // Over the build's head word of the list.
    constexpr explicit ExitList(Node*& head) : mpHead(head) {}

    // Registers fn(arg) in a node from alloc(size); false for a null
    // callback or when alloc gives null.
    template <class Alloc> bool add(void (*fn)(void*), void* arg, Alloc alloc) {
        if (!fn) return false;
        Node* node = static_cast<Node*>(alloc(sizeof(Node)));
        if (!node) return false;
        node->mpfnCallback = fn;
        node->mpArg = arg;
        node->mpNext = __atomic_load_n(&mpHead, __ATOMIC_RELAXED);
        while (!__atomic_compare_exchange_n(&mpHead, &node->mpNext, node, false, __ATOMIC_SEQ_CST,
                                            __ATOMIC_RELAXED)) {
        }
        return true;
    }

    // Runs the list newest first until it is empty: each node is unlinked,
    // its callback called with its argument when there is one, and the node
    // handed to release.
    template <class Release> void runAll(Release release) {
        for (;;) {
            Node* node = __atomic_load_n(&mpHead, __ATOMIC_ACQUIRE);
            if (!node) return;
            if (!__atomic_compare_exchange_n(&mpHead, &node, node->mpNext, false, __ATOMIC_SEQ_CST,
                                             __ATOMIC_RELAXED))
                continue;
            if (node->mpfnCallback) node->mpfnCallback(node->mpArg);
            release(node);
        }
    }

private:
    Node*& mpHead;
};

} // namespace QnQueue
