// What a TLS server sends after the handshake, through the channel's record decryption as the
// socket worker drives it: valid records, close notifies, key updates and renegotiation
// requests of a real server, mixed with the fuzzer's raw or altered bytes, cut into deliveries
// anywhere. Every delivery must end in a step code or the channel's error, never a crash or an
// access outside the held bytes; while only the server's own bytes arrive, exactly what it
// wrote must come out, in order.
//
// The handshake is made once per process and per TLS version, and again only after an input
// left the channel unusable (a failure, a close, bytes of a record never completed).
//
// Input: byte 0 picks the version (bit 0: TLS 1.2); then operations, each one byte followed by
// its operands:
//   0 n bytes  a record of the n bytes          1 n      a record of n * 64 bytes
//   2 n bytes  n raw bytes                      3 p p x  byte p of the wire xor x
//   4          a delivery ends here             5 b      a delivery ends b bytes earlier
//   6          a close notify                   7        a key update (1.3) or a renegotiation
//                                                        request (1.2)
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "Common/clMCUtils.h"
#include "mail/clMailSSPI.h"
#include "support/tls_server.h"

using namespace testsupport;

namespace {

// A heap block and its size, as the worker holds them.
struct Held {
    char* Buffer = nullptr;
    std::int32_t Size = 0;
    ~Held() { FreeBuffer(Buffer); }
    void Append(const std::string& bytes) {
        ResizeBuffer(Buffer, static_cast<std::size_t>(Size) + bytes.size());
        if (!bytes.empty())
            std::memcpy(Buffer + Size, bytes.data(), bytes.size());
        Size += static_cast<std::int32_t>(bytes.size());
    }
    std::string Take() {
        std::string bytes(Buffer ? Buffer : "", static_cast<std::size_t>(Size));
        FreeBuffer(Buffer);
        Size = 0;
        return bytes;
    }
};

struct Session {
    std::unique_ptr<TlsServerSession> Server;
    std::unique_ptr<TclMailSSPI> Channel;
    std::uint8_t Step = tsComplete; // the worker's step code after the last delivery
    Held Bytes;                     // what the worker holds between deliveries
    std::string Plaintext;          // delivered so far
    bool Failed = false;
    bool Ended = false; // closed by the server or by a renegotiation request

    // One delivery, as the worker takes it in once the handshake is done.
    void Deliver(const std::string& bytes) {
        // After a renegotiation request the worker ends the connection.
        if (Failed || Step == tsClosed)
            return;
        if (Step == tsComplete || Step == tsIncomplete || Step == tsDecryptedWithRest)
            Bytes.Append(bytes);
        char* rest = nullptr;
        std::int32_t restSize = 0;
        try {
            Step = Channel->Decrypt(Bytes.Buffer, Bytes.Size, restSize, rest);
        } catch (const ESSPIException&) {
            Failed = true;
            return;
        }
        if (Bytes.Size < 0 || restSize < 0 || (rest != nullptr) != (Step == tsDecryptedWithRest))
            std::abort();
        switch (Step) {
        case tsComplete:
        case tsExpired:
        case tsClosed:
        case tsDecryptedWithRest:
            Plaintext += Bytes.Take();
            Bytes.Buffer = rest;
            Bytes.Size = restSize;
            if (Step == tsDecryptedWithRest)
                Step = tsIncomplete;
            Ended = Ended || Step == tsExpired || Step == tsClosed;
            break;
        case tsIncomplete:
            break;
        default:
            std::abort(); // no other code belongs to decryption
        }
    }
};

std::unique_ptr<Session> Establish(bool tls12) {
    auto session = std::make_unique<Session>();
    session->Server = std::make_unique<TlsServerSession>(
        TlsServerOptions{.MaxVersion = tls12 ? TLS1_2_VERSION : 0});
    session->Channel = std::make_unique<TclMailSSPI>();
    session->Channel->SetTargetName("localhost");
    session->Channel->OpenChannel();
    Held& held = session->Bytes;
    std::uint8_t step = session->Channel->HandshakeStep(held.Buffer, held.Size);
    for (int round = 0; round < 4 && step == tsSendToken; ++round) {
        session->Server->Receive(held.Take());
        if (session->Channel->HandshakeComplete())
            break;
        held.Append(session->Server->TakeOutput());
        step = session->Channel->HandshakeStep(held.Buffer, held.Size);
    }
    if (!session->Channel->HandshakeComplete() || !session->Server->HandshakeDone())
        std::abort();
    // TLS 1.3 session tickets: records without data.
    session->Deliver(session->Server->TakeOutput());
    if (session->Failed || !session->Plaintext.empty() || session->Bytes.Size != 0)
        std::abort();
    return session;
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : FData(data), FSize(size) {}
    bool Empty() const { return FAt >= FSize; }
    std::uint8_t Byte() { return FAt < FSize ? FData[FAt++] : 0; }
    std::string Bytes(std::size_t count) {
        count = std::min(count, FSize - std::min(FAt, FSize));
        std::string bytes(reinterpret_cast<const char*>(FData + FAt), count);
        FAt += count;
        return bytes;
    }

private:
    const std::uint8_t* FData;
    std::size_t FSize;
    std::size_t FAt = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::unique_ptr<Session> sessions[2];
    Input input(data, size);
    const bool tls12 = input.Byte() & 1;
    std::unique_ptr<Session>& session = sessions[tls12];
    if (!session)
        session = Establish(tls12);
    TlsServerSession& server = *session->Server;

    std::string wire;
    std::string written; // plaintext the server wrote
    std::set<std::size_t> cuts;
    bool altered = false;     // bytes of the fuzzer's own on the wire
    bool serverDone = false;  // the server closed or asked for a renegotiation
    bool renegotiate = false; // asked for
    while (!input.Empty() && wire.size() < (1u << 20)) {
        const std::uint8_t op = input.Byte() & 7;
        if (op == 0 || op == 1) {
            const std::size_t count = input.Byte();
            std::string plaintext = op == 0 ? input.Bytes(count) : std::string(count * 64, 'x');
            if (serverDone || plaintext.empty())
                continue;
            server.Write(plaintext);
            written += plaintext;
        } else if (op == 2) {
            wire += input.Bytes(input.Byte());
            altered = true;
            continue;
        } else if (op == 3) {
            const std::size_t at = (std::size_t{input.Byte()} << 8) | input.Byte();
            const auto mask = static_cast<char>(input.Byte() | 1);
            if (!wire.empty()) {
                wire[at % wire.size()] ^= mask;
                altered = true;
            }
            continue;
        } else if (op == 4 || op == 5) {
            const std::size_t back = op == 5 ? input.Byte() : 0;
            if (back < wire.size())
                cuts.insert(wire.size() - back);
            continue;
        } else if (op == 6) {
            if (serverDone)
                continue;
            server.SendCloseNotify();
            serverDone = true;
        } else {
            if (serverDone)
                continue;
            if (tls12) {
                server.RequestRenegotiation();
                serverDone = renegotiate = true;
            } else {
                server.KeyUpdate(input.Byte() & 1);
            }
        }
        wire += server.TakeOutput();
    }

    cuts.insert(wire.size());
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        if (cut > from)
            session->Deliver(wire.substr(from, cut - from));
        from = cut;
    }

    if (!altered) {
        // The server's own bytes: all of it arrives, in order.
        if (session->Failed || session->Bytes.Size != 0)
            std::abort();
        if (session->Plaintext != written || serverDone != session->Ended)
            std::abort();
        if (renegotiate != (session->Step == tsClosed))
            std::abort();
    }
    if (altered || session->Ended || session->Failed || session->Bytes.Size != 0)
        session.reset();
    else
        session->Plaintext.clear();
    return 0;
}
