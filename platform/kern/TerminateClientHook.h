// Test hook: a pause point at the start of IOService::terminateClient, on
// the thread that calls it, before the client is terminated. A provider that
// takes a client out of a table of its own and then terminates it has let
// go of its table's lock there; a test runs in this place whatever another
// thread could do meanwhile (a user closing that client, the client's
// second termination phase), so nothing has to be won by timing.
//
// One hook per process, swapped whole; an empty function removes it. A call
// already inside the hook finishes with the one it took.
#pragma once

#include <functional>

class IOService;

namespace hx::kern {

using TerminateClientHook = std::function<void(IOService* provider, IOService* client)>;
void setTerminateClientHook(TerminateClientHook hook);

} // namespace hx::kern
