#pragma once

// The client side of the targets that talk POP3 to a SegmentPeer.

#include <cstdlib>

#include "mail/clPOP3.h"
#include "segment_peer.h"

namespace fuzzsupport {

// A client for the peer, with a login and a time-out short enough for a script that falls silent.
inline void AimAt(TclPOP3& pop3, const SegmentPeer& peer) {
    pop3.SetServer(peer.Host());
    pop3.SetPort(peer.Port());
    pop3.SetUserName("u");
    pop3.SetPassword("p");
    pop3.SetTimeOut(2);
}

// Runs `steps`: a refused login or a mail error is a valid end for any input.
template <class Steps> void Attempt(Steps&& steps) {
    try {
        steps();
    } catch (const EclMailPOP3Error&) {
    } catch (const EclMailError&) {
    }
}

// Whatever the server did, closing leaves no connection behind.
inline void CloseAndCheck(TclPOP3& pop3) {
    try {
        pop3.Close();
    } catch (const EclMailError&) {
    }
    if (pop3.Active())
        std::abort();
}

} // namespace fuzzsupport
