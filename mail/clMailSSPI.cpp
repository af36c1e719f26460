/*
 * Runs the client side of a TLS connection through the function table of the platform's security
 * layer, one step per call. OpenChannel clears old state and picks a package, HandshakeStep is
 * repeated with the bytes received until the handshake ends, and Encrypt and Decrypt then turn
 * plaintext into records and back until CloseChannel makes the closing token. Results come back as
 * step codes, while failures are recorded in FLastStatus and raised as ESSPIException. The public
 * operations that touch the context hold FLock, and the private helpers rely on their caller
 * holding it. Token and data blocks pass between caller and channel as a pointer and a size that
 * are replaced together.
 */
#include "mail/clMailSSPI.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "Common/clMCUtils.h"
#include "platform/DateTime.h"

using namespace plat;

namespace {

// One row of the lookup tables that StatusText searches. A code without a row still gets a text,
// built from its hexadecimal value.
struct StatusEntry {
    SecStatus Status;
    const char* Text;
};

const StatusEntry kSecurityStatuses[] = {
    {SecError(0x80090301), "The handle specified is invalid"},
    {SecError(0x80090302), "The function requested is not supported"},
    {SecError(0x80090303), "The specified target is unknown or unreachable"},
    {SecError(0x80090304), "The Local Security Authority cannot be contacted"},
    {SecError(0x80090305), "The requested security package does not exist"},
    {SecError(0x80090306), "The caller is not the owner of the desired credentials"},
    {SecError(0x80090307), "The security package failed to initialize, and cannot be installed"},
    {SecError(0x80090308), "The token supplied to the function is invalid"},
    {SecError(0x80090309), "The security package is not able to marshall the logon buffer, so "
                           "the logon attempt has failed"},
    {SecError(0x8009030A),
     "The per-message Quality of Protection is not supported by the security package"},
    {SecError(0x8009030B), "The security context does not allow impersonation of the client"},
    {SecError(0x8009030C), "The logon attempt failed"},
    {SecError(0x8009030D), "The credentials supplied to the package were not recognized"},
    {SecError(0x8009030E), "No credentials are available in the security package"},
    {SecError(0x8009030F), "The message supplied for verification has been altered"},
    {SecError(0x80090310), "The message supplied for verification is out of sequence"},
    {SecError(0x80090311), "No authority could be contacted for authentication"},
    {SecError(0x80090316), "The requested security package does not exist"},
};

const StatusEntry kCertificateStatuses[] = {
    {SecError(0x800B0101),
     "A required certificate is not within its validity period when verifying against the "
     "current system clock or the timestamp in the signed file"},
    {SecError(0x800B0102), "The validity periods of the certification chain do not nest correctly"},
    {SecError(0x800B0103),
     "A certificate that can only be used as an end-entity is being used as a CA or visa versa"},
    {SecError(0x800B0104), "A path length constraint in the certification chain has been violated"},
    {SecError(0x800B0105), "A certificate contains an unknown extension that is marked 'critical'"},
    {SecError(0x800B0106),
     "A certificate being used for a purpose other than the ones specified by its CA"},
    {SecError(0x800B0107),
     "A parent of a given certificate in fact did not issue that child certificate"},
    {SecError(0x800B0108), "A certificate is missing or has an empty value for an important "
                           "field, such as a subject or issuer name"},
    {SecError(0x800B0109), "A certificate chain processed correctly, but terminated in a root "
                           "certificate which is not trusted by the trust provider"},
    {SecError(0x800B010A), "An internal certificate chaining error has occurred"},
    {SecError(0x800B010B), "Generic trust failure"},
    {SecError(0x800B010C), "A certificate was explicitly revoked by its issuer"},
    {SecError(0x800B010D), "The certification path terminates with the test root which is not "
                           "trusted with the current policy settings"},
    {SecError(0x800B010E),
     "The revocation process could not continue - the certificate(s) could not be checked"},
    {SecError(0x800B010F), "The certificate's CN name does not match the passed value"},
    {SecError(0x800B0110), "The certificate is not valid for the requested usage"},
};

// Rows for the channel's own codes, which Check records and raises when a step fails without a
// platform status to report.
const StatusEntry kChannelCodes[] = {
    {sspiNoLibrary, "Could not load the dll (schannel.dll, security.dll or secur32.dll)"},
    {sspiNoInitRoutine, "Could not get security initialization routine"},
    {sspiNoFunctionTable, "Could not initialize the security package"},
    {sspiAcquireCredentialsFailed, "AcquireCredentials failed"},
    {sspiNoPackage, "None of needed security package was found"},
    {sspiQueryFailed, "Could not query package information"},
    {sspiNoClientCertificate, "Error finding certificate chain"},
    {sspiAuthenticationFailed, "Error occured when authenticating server credentials"},
    {sspiOutOfMemory, "Out of memory"},
};

// The packages we accept, in order of preference: the platform's one TLS provider stands in
// for the system's list of security packages.
const char* const kPackages[] = {kTlsPackageName};

// Sent with every InitializeSecurityContext call here. ISC_REQ_ALLOCATE_MEMORY is why the output
// buffers start out null and are freed through FreeContextBuffer. ISC_REQ_EXTENDED_ERROR asks for
// a token even when the handshake fails, which HandshakeStep passes on for sending.
constexpr std::uint32_t kContextRequirements = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                               ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                               ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM;

// A heap block owned by one scope until released to a caller.
class HeapBlock {
public:
    explicit HeapBlock(std::size_t size) : FBlock(AllocBuffer(size)) {}
    ~HeapBlock() { FreeBuffer(FBlock); }
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;
    char* Get() const { return FBlock; }
    // Hands ownership to the caller: the member is null afterwards, so the destructor no longer
    // frees the block that was given away.
    char* Release() { return std::exchange(FBlock, nullptr); }

private:
    char* FBlock;
};

// A token the provider allocated, released with FreeContextBuffer whatever happens.
class ContextBuffer {
public:
    // Holds a reference to the buffer, so the SecBuffer must be declared before this object and
    // outlive it. The function table pointer is a copy and stays usable after ReleaseConnection
    // has cleared FFunctions.
    ContextBuffer(const SecurityFunctionTable* functions, SecBuffer& buffer)
        : FFunctions(functions), FBuffer(buffer) {}
    ~ContextBuffer() {
        // Tests the pointer alone, not Empty(): a token of zero length that still has memory
        // behind it must be freed too.
        if (FBuffer.Data)
            FFunctions->FreeContextBuffer(FBuffer.Data);
    }
    ContextBuffer(const ContextBuffer&) = delete;
    ContextBuffer& operator=(const ContextBuffer&) = delete;
    bool Empty() const { return FBuffer.Data == nullptr || FBuffer.Size == 0; }

    // The token in a new heap block.
    void CopyTo(char*& block, std::int32_t& size) const {
        // The old block goes first, so whatever is still needed from it has to be saved before the
        // call, as HandshakeStep does with the bytes behind the last handshake record.
        FreeBuffer(block);
        block = AllocBuffer(FBuffer.Size);
        if (FBuffer.Size > 0)
            std::memcpy(block, FBuffer.Data, FBuffer.Size);
        size = static_cast<std::int32_t>(FBuffer.Size);
    }

private:
    const SecurityFunctionTable* FFunctions;
    SecBuffer& FBuffer;
};

// Keeps only the last count bytes of a held block, moved to its front.
void KeepTail(char*& block, std::int32_t& size, std::uint32_t count) {
    // A count larger than the block is cut to its size. With size 500 and count 120, bytes 380 to
    // 499 move to the front and size becomes 120.
    const auto keep = static_cast<std::int32_t>(std::min<std::uint32_t>(count, size));
    if (keep == 0) {
        FreeBuffer(block);
        size = 0;
        return;
    }
    // Source and target overlap whenever more than half of the block is kept, which memcpy does
    // not allow.
    std::memmove(block, block + size - keep, static_cast<std::size_t>(keep));
    ResizeBuffer(block, static_cast<std::size_t>(keep));
    size = keep;
}

// Keeps the first count bytes of a held block.
void KeepFront(char*& block, std::int32_t& size, std::uint32_t count) {
    // The count is not cut to size here, unlike in KeepTail: the caller must not pass more than
    // the block holds. Decrypt passes the number of bytes it has written into that same block.
    if (count == 0) {
        FreeBuffer(block);
    } else {
        ResizeBuffer(block, count);
    }
    size = static_cast<std::int32_t>(count);
}

// Up to 15 significant digits without trailing zeros, so a value of 45000.5 gives "45000.5".
std::string DayCountText(DateTime value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

} // namespace

// Searches the three tables in turn and returns the first match. A status in none of them is shown
// as unsigned hexadecimal, so -8 ends in FFFFFFF8; eight digits and the terminator fit in the 16
// characters.
std::string StatusText(SecStatus status) {
    for (const auto& entry : kSecurityStatuses)
        if (entry.Status == status)
            return entry.Text;
    for (const auto& entry : kCertificateStatuses)
        if (entry.Status == status)
            return entry.Text;
    for (const auto& entry : kChannelCodes)
        if (entry.Status == status)
            return entry.Text;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%X", static_cast<std::uint32_t>(status));
    return std::string("The unknown error was occured: ") + digits;
}

// Informational statuses and an incomplete message are normal steps of the protocol and get a
// code. A caller that goes on after this call therefore knows that the status was one of the six.
std::uint8_t MapStatus(SecStatus status) {
    switch (status) {
    case SEC_E_OK:
        return tsComplete;
    case SEC_I_CONTINUE_NEEDED:
        return tsContinue;
    case SEC_I_COMPLETE_NEEDED:
        return tsCloseToken;
    case SEC_I_CONTEXT_EXPIRED:
        return tsExpired;
    case SEC_I_RENEGOTIATE:
        return tsClosed;
    case SEC_E_INCOMPLETE_MESSAGE:
        return tsIncomplete;
    // The channel's own codes land here as well, so Check(true, ...) with one of them does not
    // return. SEC_I_INCOMPLETE_CREDENTIALS also has no step code.
    default:
        throw ESSPIException(StatusText(status));
    }
}

// A success leaves FLastStatus as it was. On failure the status is stored before MapStatus can
// raise, because the worker reads LastStatus() after catching the exception.
std::uint8_t TclSecurityFunctionsCaller::Check(bool failed, SecStatus status) {
    if (!failed)
        return tsComplete;
    FLastStatus = status;
    return MapStatus(status);
}

std::uint8_t TclSecurityFunctionsCaller::Call(SecStatus status) {
    FLastStatus = status;
    return MapStatus(status);
}

// Uses the caller's own copy of the function table, so LoadSecurityInterface must have run before.
void TclSecurityFunctionsCaller::EnumeratePackages(std::vector<SecPkgInfo>& packages) {
    if (SecFailed(FFunctions->EnumerateSecurityPackages(packages)))
        Check(true, sspiQueryFailed);
}

TclMailSSPI::TclMailSSPI() : FCaller(std::make_unique<TclSecurityFunctionsCaller>()) {}

// An open channel is not closed: the worker closes it before it lets go of the channel.
TclMailSSPI::~TclMailSSPI() = default;

// FBreak is atomic and read without a lock of its own: CloseChannel sets it while another thread
// may hold FLock, and the loops here poll it so that they give the lock up early. The exception
// leaves FLastStatus unchanged.
void TclMailSSPI::CheckBreak() const {
    if (FBreak)
        throw ESSPIException("NeedBreak");
}

void TclMailSSPI::LoadSecurityInterface() {
    // The TLS library is linked in, so there is no list of libraries to try: its
    // initialisation stands in for loading one and asking it for its function table.
    FFunctions = InitSecurityInterface();
    if (!FFunctions)
        FCaller->Check(true, sspiNoFunctionTable);
    // The caller object keeps a second copy of the pointer; ReleaseConnection clears both
    // together.
    FCaller->FFunctions = FFunctions;
}

// Picks the package with the lowest index in kPackages, whatever order the system lists them in.
// If entries 2 and 0 were both found, 0 would win; -1 means that nothing matched yet.
void TclMailSSPI::ChoosePackage() {
    std::vector<SecPkgInfo> packages;
    FCaller->EnumeratePackages(packages);
    std::int32_t best = -1;
    for (const auto& package : packages)
        for (std::int32_t i = 0; i < static_cast<std::int32_t>(std::size(kPackages)); ++i)
            if (package.Name == kPackages[i] && (best < 0 || i < best))
                best = i;
    if (best < 0)
        FCaller->Check(true, sspiNoPackage);
    FPackageIndex = best;
}

// Must run before the first HandshakeStep of each connection, since it resets the flags and sets
// the package index that the first step uses.
void TclMailSSPI::OpenChannel() {
    std::lock_guard lock(FLock);
    // What a connection that was never closed left behind must not carry into this one.
    FRemoteCert.reset();
    FLocalCert.reset();
    FCertStore.reset();
    {
        // The facts have a lock of their own, so PeerCertificate can answer while a handshake
        // holds FLock. Where both are held, FLock is taken first.
        std::lock_guard facts(FFactsLock);
        FPeerFacts = {};
    }
    ReleaseConnection();
    FFirstStep = true;
    FServerAuthenticated = false;
    // CloseChannel leaves this flag set, so without the reset the loops of the new connection
    // would stop at their first check.
    FBreak = false;
    FHandshakeComplete = false;
    FHandshakeRemainder.clear();
    // SetTargetName has to come before this call. The name goes to the provider in the first step
    // and later to the chain policy check; an empty one is replaced by the current day count as
    // text.
    if (FTargetName.empty())
        FTargetName = DayCountText(Now());
    LoadSecurityInterface();
    ChoosePackage();
    // The details are not kept: the query only confirms that the chosen package answers before a
    // handshake is begun.
    SecPkgInfo info;
    if (SecFailed(FFunctions->QuerySecurityPackageInfo(kPackages[FPackageIndex], info)))
        FCaller->Check(true, sspiQueryFailed);
}

// Acquires the credentials and creates the context without any input, which yields the client's
// opening token. FFirstStep is cleared last, so a step that raised leaves it set.
std::uint8_t TclMailSSPI::FirstHandshakeStep(char*& buffer, std::int32_t& size) {
    // Manual validation tells the provider not to judge the server's certificate itself;
    // AuthenticateServer does that at the end of the handshake.
    FCredData = SchannelCred{SCHANNEL_CRED_VERSION,
                             SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_USE_DEFAULT_CREDS};
    if (SecFailed(FFunctions->AcquireCredentialsHandle(
            kPackages[FPackageIndex], SECPKG_CRED_OUTBOUND, FCredData, FCredentials)))
        FCaller->Check(true, sspiAcquireCredentialsFailed);
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    std::uint32_t attributes = 0;
    const SecStatus status = FFunctions->InitializeSecurityContext(
        FCredentials.get(), FContext, &FTargetName, kContextRequirements, {}, out, attributes);
    // Takes charge of the token before the status is mapped, so that it is freed even when Call
    // raises.
    ContextBuffer token(FFunctions, out[0]);
    FCaller->Call(status);
    token.CopyTo(buffer, size);
    FFirstStep = false;
    return tsSendToken;
}

// Feeds the held bytes to the provider until there is a token to send, more input is needed or the
// handshake ends. On tsSendToken the token has replaced the held bytes; on tsNeedMore the caller
// appends what it receives next and calls again.
std::uint8_t TclMailSSPI::HandshakeStep(char*& buffer, std::int32_t& size) {
    std::lock_guard lock(FLock);
    if (!FFunctions)
        LoadSecurityInterface();
    if (FFirstStep)
        return FirstHandshakeStep(buffer, size);

    SecStatus status = SEC_I_CONTINUE_NEEDED;
    FCaller->FLastStatus = status;
    // Allows one pass with an empty buffer. Once a pass has used up all input without giving a
    // token, the next one returns tsNeedMore instead of calling the provider with nothing again.
    bool wantMore = false;
    while (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE ||
           status == SEC_I_INCOMPLETE_CREDENTIALS) {
        CheckBreak();
        if (size == 0 || status == SEC_E_INCOMPLETE_MESSAGE) {
            if (wantMore)
                return tsNeedMore;
            wantMore = true;
        }
        SecBuffer in[2] = {{static_cast<std::uint32_t>(size), SECBUFFER_TOKEN, buffer}, {}};
        SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {}};
        std::uint32_t attributes = 0;
        // The target name is null here because the context received it in the first step.
        status = FFunctions->InitializeSecurityContext(FCredentials.get(), FContext, nullptr,
                                                       kContextRequirements, in, out, attributes);
        FCaller->FLastStatus = status;
        ContextBuffer token(FFunctions, out[0]);
        // The provider rewrites the second input buffer to report bytes it did not consume, which
        // lie at the end of the input. With 500 bytes held and 120 reported, the unread part
        // starts at offset 380.
        const std::uint32_t extra = in[1].Type == SECBUFFER_EXTRA ? in[1].Size : 0;

        // A failed status can come with a token too, when the provider returned an extended error.
        // It is sent like any other, and FLastStatus keeps the failure.
        if ((status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
             (SecFailed(status) && (attributes & ISC_RET_EXTENDED_ERROR))) &&
            !token.Empty()) {
            // The unread bytes must be saved first, because CopyTo frees the block they are in.
            // TakeRemainder hands them over once the token has been sent.
            if (status == SEC_E_OK) {
                // The last token of the handshake: once it is sent the handshake is over.
                FHandshakeRemainder.assign(buffer + size - extra, extra);
                FHandshakeComplete = true;
                AuthenticateServer();
            }
            token.CopyTo(buffer, size);
            return tsSendToken;
        }
        if (status == SEC_E_INCOMPLETE_MESSAGE)
            return tsNeedMore; // the held bytes stay until more arrive
        // The handshake ended without a token to send, so the bytes behind it can stay in the held
        // block, moved to its front, ready for Decrypt.
        if (status == SEC_E_OK) {
            KeepTail(buffer, size, extra);
            FHandshakeComplete = true;
            AuthenticateServer();
            return extra > 0 ? tsCompleteWithData : tsComplete;
        }
        if (status == SEC_I_INCOMPLETE_CREDENTIALS)
            FCaller->Check(true, sspiNoClientCertificate); // we have no client certificate
        // Called for its exception: failed statuses leave here. SEC_I_CONTINUE_NEEDED goes round
        // the loop again with the unread bytes, and the other informational statuses end the loop
        // as tsUnhandled.
        MapStatus(status);
        if (extra > 0) {
            KeepTail(buffer, size, extra);
        } else {
            FreeBuffer(buffer);
            size = 0;
            wantMore = true;
        }
    }
    return tsUnhandled;
}

// Returns a copy made under the facts lock. CloseChannel leaves the facts in place, so they can
// still be read after a failed check has closed the connection; the next OpenChannel clears them.
plat::CertificateFacts TclMailSSPI::PeerCertificate() const {
    std::lock_guard facts(FFactsLock);
    return FPeerFacts;
}

// Moves the saved bytes into a new block and empties the store, so a second call gives size 0 and
// tsComplete.
std::uint8_t TclMailSSPI::TakeRemainder(char*& buffer, std::int32_t& size) {
    std::lock_guard lock(FLock);
    FreeBuffer(buffer);
    size = static_cast<std::int32_t>(FHandshakeRemainder.size());
    buffer = AllocBuffer(FHandshakeRemainder.size());
    if (size > 0)
        std::memcpy(buffer, FHandshakeRemainder.data(), FHandshakeRemainder.size());
    FHandshakeRemainder.clear();
    return size > 0 ? tsCompleteWithData : tsComplete;
}

// Checks the server's chain and name. A check that cannot be carried out raises, while a
// certificate that fails the policy only leaves FServerAuthenticated false with the reason in
// FLastStatus. Callers must therefore test ServerAuthenticated() before they go on.
void TclMailSSPI::AuthenticateServer() {
    // Raises when the query fails, so the certificate is not dereferenced below without one.
    FCaller->Call(FFunctions->QueryRemoteCertificate(FContext.get(), FRemoteCert));
    {
        std::lock_guard facts(FFactsLock);
        FPeerFacts = CertDescribe(*FRemoteCert);
    }
    // Recorded without being mapped, so a failure here does not end the handshake. It is reported
    // only if the system store cannot be opened either.
    FCaller->FLastStatus = FFunctions->QueryLocalCertificate(FContext.get(), FLocalCert);
    // No key container is needed to check a chain. The system store stands for the trust
    // store the chain is checked against.
    FCertStore = CertOpenSystemStore();
    if (!FCertStore)
        FCaller->Check(true, SecFailed(FCaller->FLastStatus) ? FCaller->FLastStatus
                                                             : sspiAuthenticationFailed);
    // Names are byte strings on this platform; the server name needs no conversion.
    CertChainHandle chain;
    if (!CertGetCertificateChain(*FCertStore, *FRemoteCert, chain))
        FCaller->Check(true, sspiAuthenticationFailed);
    // Two separate results: the return value says whether the policy check ran, policyError what
    // it found.
    SecStatus policyError = SEC_E_OK;
    if (!CertVerifyCertificateChainPolicy(*chain, FTargetName, policyError))
        FCaller->Check(true, sspiAuthenticationFailed);
    if (policyError != SEC_E_OK)
        FCaller->FLastStatus = policyError;
    FServerAuthenticated = policyError == SEC_E_OK;
}

// Splits the data into records of at most MaximumMessage bytes, laid end to end in one block that
// the caller then owns. Empty data runs no pass and gives size 0 and no new block.
std::uint8_t TclMailSSPI::Encrypt(const char* data, std::int32_t length, std::int32_t& size,
                                  char*& buffer) {
    std::lock_guard lock(FLock);
    // A header size of 0 means the stream sizes were not queried yet. They belong to an
    // established context, so this must come after the handshake.
    if (FStreamSizes.Header == 0) {
        if (!FFunctions)
            LoadSecurityInterface();
        if (SecFailed(FFunctions->QueryStreamSizes(FContext.get(), FStreamSizes)))
            FCaller->Check(true, sspiQueryFailed);
    }
    const std::uint32_t header = FStreamSizes.Header;
    const std::uint32_t trailer = FStreamSizes.Trailer;
    const std::uint32_t maximum = FStreamSizes.MaximumMessage;
    const auto plain = static_cast<std::uint32_t>(length);
    // Room for the largest possible result. With a header of 5, a trailer of 20 and a maximum of
    // 16384, 20000 bytes need two records: 2 * 25 + 20000 = 20050. An exact multiple of the
    // maximum reserves one record too many.
    HeapBlock output((plain / maximum + 1) * (header + trailer) + plain);
    std::uint8_t answer = tsComplete;
    std::uint32_t total = 0;
    for (std::uint32_t offset = 0; offset < plain;) {
        CheckBreak();
        const std::uint32_t chunk = std::min(maximum, plain - offset);
        char* record = output.Get() + total;
        std::memcpy(record + header, data + offset, chunk);
        // Header, data and trailer must adjoin, since the provider encrypts in place and the three
        // parts go out as one record.
        SecBuffer buffers[4] = {{header, SECBUFFER_STREAM_HEADER, record},
                                {chunk, SECBUFFER_DATA, record + header},
                                {trailer, SECBUFFER_STREAM_TRAILER, record + header + chunk},
                                {}};
        answer = FCaller->Call(FFunctions->EncryptMessage(FContext.get(), buffers));
        // Counts the trailer size the provider reported, which can be smaller than the room
        // reserved. The next record starts right behind it, so no gap gets into the stream.
        total += header + chunk + buffers[2].Size;
        offset += chunk;
    }
    // The caller's old block is given up only after every record succeeded; an exception in the
    // loop leaves it untouched.
    FreeBuffer(buffer);
    size = static_cast<std::int32_t>(total);
    if (total > 0)
        buffer = output.Release();
    return answer;
}

// Decrypts as many whole records as the held bytes contain and gathers their plaintext at the
// front of the same block. An unfinished last record is either kept in the block, when there was
// no plaintext, or returned separately for the caller to own.
std::uint8_t TclMailSSPI::Decrypt(char*& buffer, std::int32_t& size, std::int32_t& extraSize,
                                  char*& extraBuffer) {
    std::lock_guard lock(FLock);
    extraSize = 0;
    extraBuffer = nullptr;
    // The provider decrypts in place and the plaintext is written over the caller's block, so the
    // records are read from a copy.
    HeapBlock work(static_cast<std::size_t>(size));
    if (size > 0)
        std::memcpy(work.Get(), buffer, static_cast<std::size_t>(size));
    std::uint32_t position = 0;
    const auto total = static_cast<std::uint32_t>(size);
    std::uint32_t produced = 0; // plaintext written over the held block so far
    bool anyPlaintext = false;
    std::uint8_t answer = tsIncomplete;
    bool incomplete = false;
    for (bool another = true; another;) {
        another = false;
        CheckBreak();
        const std::uint32_t left = total - position;
        // Too few bytes to hand to the provider. Empty input ends here as well and is answered
        // with tsIncomplete.
        if (left < 6) {
            incomplete = true;
            break;
        }
        if (!FFunctions)
            LoadSecurityInterface();
        SecBuffer buffers[4] = {{left, SECBUFFER_DATA, work.Get() + position}, {}, {}, {}};
        answer = FCaller->Call(FFunctions->DecryptMessage(FContext.get(), buffers));
        if (answer == tsIncomplete) {
            incomplete = true;
            break;
        }
        // Start of the next record, taken over only if this one was complete. With 1000 bytes held
        // and 600 reported as extra after the first record, next becomes 400 and the loop runs
        // again from there.
        std::uint32_t next = position;
        for (const auto& b : buffers) {
            CheckBreak();
            if (b.Type == SECBUFFER_DATA) {
                std::memcpy(buffer + produced, b.Data, b.Size);
                produced += b.Size;
                anyPlaintext = true;
                // An expired context is kept as the answer even when data came with it, so the
                // worker delivers the data and then ends the session.
                if (answer != tsExpired)
                    answer = tsComplete;
            } else if (b.Type == SECBUFFER_EXTRA) {
                next = total - b.Size;
                another = true;
            } else if (b.Type == SECBUFFER_MISSING) {
                incomplete = true;
                another = false;
                break;
            }
        }
        // A renegotiation request ends the connection; what follows it is of no use.
        if (answer == tsClosed)
            another = false;
        // For an unfinished record the position stays at its start, so the remainder below
        // contains that record whole.
        if (!incomplete)
            position = next;
    }

    if (incomplete) {
        const std::uint32_t rest = total - position;
        // Continuing the example, the 600 bytes from offset 400 stay held if the first record
        // carried no data. If it did, its plaintext stays in the block and the 600 bytes go to
        // extraBuffer.
        if (!anyPlaintext) {
            // Records already read (such as session tickets) must not be read again.
            KeepTail(buffer, size, rest);
            return tsIncomplete;
        }
        extraBuffer = AllocBuffer(rest);
        if (rest > 0)
            std::memcpy(extraBuffer, work.Get() + position, rest);
        extraSize = static_cast<std::int32_t>(rest);
        answer = tsDecryptedWithRest;
    }
    // Records without application data leave nothing to deliver.
    KeepFront(buffer, size, produced);
    return answer;
}

// The context and the credentials are freed through the function table, so this comes before the
// pointers to it are cleared. Calling it again does nothing more, because the handles are empty by
// then.
void TclMailSSPI::ReleaseConnection() {
    if (FFunctions) {
        if (FContext)
            FFunctions->DeleteSecurityContext(FContext);
        if (FCredentials)
            FFunctions->FreeCredentialsHandle(FCredentials);
    }
    FContext.reset();
    FCredentials.reset();
    FFunctions = nullptr;
    FCaller->FFunctions = nullptr;
}

std::uint8_t TclMailSSPI::CloseChannel(char*& buffer, std::int32_t& size) {
    // Set before the lock: an encryption running on the owner thread stops at its next record.
    FBreak = true;
    std::lock_guard lock(FLock);
    // A handshake after this starts from its first step. FServerAuthenticated keeps its value
    // until the next OpenChannel.
    FFirstStep = true;
    FHandshakeComplete = false;
    FHandshakeRemainder.clear();
    FRemoteCert.reset();
    FLocalCert.reset();
    FCertStore.reset();
    // The context and the credentials go whatever becomes of the closing token.
    struct Release {
        TclMailSSPI& Channel;
        ~Release() { Channel.ReleaseConnection(); }
    } release{*this};
    if (!FContext)
        return tsComplete; // no handshake was begun: nothing to tell the server
    // The shutdown control token puts the context into closing mode; the next
    // InitializeSecurityContext call then produces the close notify for the server.
    std::uint32_t shutdown = SCHANNEL_SHUTDOWN;
    SecBuffer control[1] = {{sizeof shutdown, SECBUFFER_TOKEN, &shutdown}};
    FCaller->Call(FFunctions->ApplyControlToken(FContext.get(), control));
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    std::uint32_t attributes = 0;
    const SecStatus status = FFunctions->InitializeSecurityContext(
        FCredentials.get(), FContext, nullptr, kContextRequirements, {}, out, attributes);
    ContextBuffer token(FFunctions, out[0]);
    std::uint8_t answer = FCaller->Call(status);
    // A token decides the answer whatever code the status mapped to, because the worker sends the
    // block only on tsCloseToken.
    if (!token.Empty()) {
        token.CopyTo(buffer, size);
        answer = tsCloseToken;
    }
    return answer;
}
