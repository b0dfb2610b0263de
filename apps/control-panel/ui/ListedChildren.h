// Each listed child of a composite view, in list order, over a snapshot of
// the list (a child's call may replace it while the walk runs), for the
// composites' subclasses.
#pragma once

#include "apps/control-panel/ui/QnPopulatedImageView.h"

namespace panel {

template <class F> void eachListedChild(const QnPopulatedImageView* view, F f) {
    QnInterfaceLoader* loader = view ? view->interfaceLoader() : nullptr;
    CFArrayRef list = loader ? loader->objectsList() : nullptr;
    if (!list) return;
    Ref<CFArrayRef> copy(CFArrayCreateCopy(nullptr, list));
    for (CFIndex i = 0, n = CFArrayGetCount(copy.get()); i < n; ++i) {
        auto e = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(copy.get(), i));
        f(CFDictionaryGetValue(e, CFSTR("Object")),
          static_cast<CFStringRef>(CFDictionaryGetValue(e, CFSTR("Name"))));
    }
}

} // namespace panel
