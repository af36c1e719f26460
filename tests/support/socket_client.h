#pragma once

// The socket object of the mail client for tests: its callbacks recorded in order, and waits
// that dispatch the calling thread's messages (where the callbacks run).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/clMCUtils.h"
#include "mail/clMailSocket.h"
#include "support/loopback_peer.h"

namespace testsupport {

// Pumps the calling thread's messages until pred holds or the time is up. Waits in short
// slices: some states (Active) change on the worker without a message.
template <class Pred> inline bool PumpUntil(Pred pred, int ms = 3000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        if (plat::MsgWaitForMultipleObjects({}, std::min<int>(5, int(left.count()))).kind ==
            plat::WaitResult::Kind::Input) {
            plat::DispatchMessages();
        }
    }
    return true;
}

inline void PumpFor(int ms) {
    PumpUntil([] { return false; }, ms);
}

// A socket object with its callbacks recorded in order.
struct SocketClient {
    std::unique_ptr<TclMailSocket> socket = std::make_unique<TclMailSocket>();
    std::vector<std::string> events; // "data", "error a b", "disconnect"
    std::vector<std::string> deliveries;
    std::vector<std::thread::id> threads;
    std::string received;

    SocketClient() {
        socket->OnReadData = [this](TclMailSocket* sender, const std::string& data) {
            EXPECT_EQ(sender, socket.get());
            threads.push_back(std::this_thread::get_id());
            events.push_back("data");
            deliveries.push_back(data);
            received += data;
        };
        socket->OnError = [this](TclMailSocket* sender, std::int32_t code, std::int32_t ex) {
            EXPECT_EQ(sender, socket.get());
            threads.push_back(std::this_thread::get_id());
            events.push_back("error " + std::to_string(code) + " " + std::to_string(ex));
        };
        socket->OnDisconnect = [this](TclMailSocket* sender) {
            EXPECT_EQ(sender, socket.get());
            threads.push_back(std::this_thread::get_id());
            events.push_back("disconnect");
        };
    }

    // Connects to a peer that accepts on its own: by address for a dotted address, else by
    // name, as the mail component does.
    bool ConnectTo(const std::string& server, std::uint16_t port) {
        const bool dotted = IsIPAddress(server);
        socket->Open(dotted ? "" : server, dotted ? server : "", port);
        return PumpUntil([this] { return socket->Active(); });
    }
    bool Connect(LoopbackPeer& peer) {
        socket->Open("", peer.Host(), peer.Port());
        return peer.Accept() && PumpUntil([this] { return socket->Active(); });
    }
    bool WaitEvents(std::size_t count, int ms = 3000) {
        return PumpUntil([&] { return events.size() >= count; }, ms);
    }
    bool WaitReceived(std::size_t count, int ms = 3000) {
        return PumpUntil([&] { return received.size() >= count; }, ms);
    }
};

} // namespace testsupport
