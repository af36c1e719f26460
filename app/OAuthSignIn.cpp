#include "app/OAuthSignIn.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

namespace {

// Whether the system thread of Qt's network manager still runs (Linux names a thread after its
// first 15 characters).
bool NetworkThreadRuns() {
    std::error_code error;
    for (std::filesystem::directory_iterator task("/proc/self/task", error), end;
         !error && task != end; task.increment(error)) {
        std::ifstream comm(task->path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.starts_with("QNetworkAccessM")) {
            return true;
        }
    }
    return false;
}

TBrowserOpener Opener;

// Random bytes from the system's secure source, in base64url without padding.
QByteArray RandomText(int bytes) {
    // Rounded up to whole 32-bit words; raw then takes just the bytes asked for. 32 bytes fill 8
    // words and become 43 characters, the shortest verifier PKCE allows (RFC 7636).
    std::vector<quint32> words(static_cast<std::size_t>((bytes + 3) / 4));
    QRandomGenerator::system()->fillRange(words.data(), static_cast<qsizetype>(words.size()));
    QByteArray raw(reinterpret_cast<const char*>(words.data()), bytes);
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray ChallengeOf(const QByteArray& verifier) {
    // The hash is taken over the verifier's text as it is sent later, not over the random bytes
    // behind it, since the provider repeats this step on that text.
    return QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// A provider's own words, kept short for a box.
std::string Shortened(const QString& text) {
    QString simple = text.simplified();
    if (simple.size() > 300) {
        simple = simple.left(300) + "...";
    }
    return simple.toStdString();
}

// The token endpoint's error code (RFC 6749, 5.2), or the HTTP status where it named none.
std::string RefusalCode(const QJsonObject& answer, int status) {
    const QString code = answer.value("error").toString();
    return code.isEmpty() ? "HTTP status " + std::to_string(status) : Shortened(code);
}

std::string TimeLimitText(std::chrono::milliseconds limit) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    // Minutes are used only when they come out even: 300000 ms gives "5 minutes", 90000 ms gives
    // "90 seconds".
    if (seconds >= 60 && seconds % 60 == 0) {
        const auto minutes = seconds / 60;
        return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
    }
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// The authorities OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR add, trusted beside the system's as
// the mail connection's check trusts them; empty when neither is set.
QList<QSslCertificate> EnvironmentAuthorities() {
    QList<QSslCertificate> authorities;
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
        authorities += QSslCertificate::fromPath(QString::fromLocal8Bit(file));
    }
    if (const char* folders = std::getenv("SSL_CERT_DIR"); folders && *folders) {
        for (const QString& folder :
             QString::fromLocal8Bit(folders).split(':', Qt::SkipEmptyParts)) {
            authorities += QSslCertificate::fromPath(folder + "/*", QSsl::Pem,
                                                     QSslCertificate::PatternSyntax::Wildcard);
        }
    }
    return authorities;
}

const char* const AgainText = " Press Connect to sign in again.";

// key=value pairs joined with "&", everything but the unreserved characters percent-encoded
// (a token may hold "+", "=" or "/").
class FormText {
public:
    FormText& Add(const char* key, const QString& value) {
        if (!FText.isEmpty()) {
            FText += '&';
        }
        // Only the value is encoded; the callers' keys are plain literals. "a+b=" becomes
        // a%2Bb%3D, where a bare "+" would be read as a space.
        FText += QByteArray(key) + '=' + QUrl::toPercentEncoding(value);
        return *this;
    }
    FormText& Add(const char* key, const std::string& value) {
        return Add(key, QString::fromStdString(value));
    }
    const QByteArray& Text() const { return FText; }

private:
    QByteArray FText;
};

} // namespace

TBrowserOpener SetBrowserOpener(TBrowserOpener opener) {
    TBrowserOpener previous = std::move(Opener);
    Opener = std::move(opener);
    return previous;
}

bool TOAuthTokens::AccessUsable() const {
    // A minute to spare for the connection and the login.
    return !accessToken.empty() &&
           std::chrono::steady_clock::now() + std::chrono::minutes(1) < expires;
}

// Takes the browser's one request on 127.0.0.1 and closes; anything else gets a 404.
class TOAuthSignIn::Listener : public QObject {
public:
    // onAnswer gives the page for the browser; onFinished runs once the page is out.
    Listener(std::function<QByteArray(const QUrlQuery&)> onAnswer, std::function<void()> onFinished)
        : FOnAnswer(std::move(onAnswer)), FOnFinished(std::move(onFinished)) {
        QObject::connect(&FServer, &QTcpServer::newConnection, this, [this] { Accept(); });
    }
    // Port 0 lets the system choose a free port, so Port() means something only after this has
    // returned true.
    bool Listen() { return FServer.listen(QHostAddress::LocalHost, 0); }
    quint16 Port() const { return FServer.serverPort(); }

private:
    static constexpr qsizetype RequestLimit = 16 * 1024;

    void Accept() {
        while (QTcpSocket* socket = FServer.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                // An entry left behind could be taken for the start of a later socket's request if
                // that one got the same address. The socket is deleted later because it is still
                // sending this signal.
                FPending.remove(socket);
                socket->deleteLater();
            });
            QObject::connect(socket, &QTcpSocket::readyRead, this,
                             [this, socket] { Read(socket); });
        }
    }

    void Read(QTcpSocket* socket) {
        QByteArray& data = FPending[socket];
        data += socket->readAll();
        const qsizetype end = data.indexOf("\r\n\r\n");
        // A request may come in several pieces, so they are gathered per socket until the blank
        // line that ends the headers. At 16 KB without one the waiting ends and the first line is
        // judged as it stands, which bounds what one request can pile up here.
        if (end < 0 && data.size() < RequestLimit) {
            return;
        }
        const QList<QByteArray> first = data.left(data.indexOf("\r\n")).split(' ');
        // data refers into FPending and is gone after this; first holds its own copies.
        FPending.remove(socket);
        const QUrl target = first.size() >= 2 ? QUrl(QString::fromLatin1(first[1])) : QUrl();
        const QUrlQuery query(target);
        // An error counts as an answer just as a code does. A request such as /favicon.ico gets
        // the 404 and leaves the listener waiting for the real one.
        if (FDone || first[0] != "GET" || target.path() != "/" ||
            !(query.hasQueryItem("code") || query.hasQueryItem("error"))) {
            Reply(socket, "404 Not Found", "Not found.");
            return;
        }
        FDone = true;
        // One use: nobody else gets to answer this sign-in.
        FServer.close();
        // Connected before Reply, which starts the disconnect. Both this and the timer below may
        // call FOnFinished; that does no harm, because done in SignInWithBrowser ends its wait
        // only once.
        QObject::connect(socket, &QTcpSocket::disconnected, this, FOnFinished);
        // A browser that keeps the connection must not hold the sign-in.
        QTimer::singleShot(2000, this, FOnFinished);
        Reply(socket, "200 OK", FOnAnswer(query));
    }

    static void Reply(QTcpSocket* socket, const char* status, const QByteArray& text) {
        const QByteArray page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
                                "<title>Vantrel</title></head><body><p>" +
                                QString::fromUtf8(text).toHtmlEscaped().toUtf8() +
                                "</p></body></html>\n";
        socket->write(QByteArray("HTTP/1.1 ") + status +
                      "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                      "Connection: close\r\nContent-Length: " +
                      QByteArray::number(page.size()) + "\r\n\r\n" + page);
        socket->disconnectFromHost();
    }

    std::function<QByteArray(const QUrlQuery&)> FOnAnswer;
    std::function<void()> FOnFinished;
    QHash<QTcpSocket*, QByteArray> FPending;
    bool FDone = false;
    // Last, so that it and its sockets go first and no signal of theirs finds the rest gone.
    QTcpServer FServer;
};

TOAuthSignIn::TOAuthSignIn() : FNetwork(std::make_unique<QNetworkAccessManager>()) {
    // The tokens stay off the disk: no cache, no cookies kept between runs.
    FNetwork->setCache(nullptr);
    // Does not follow a redirect from https to http, so the form with the code or the refresh
    // token is not sent on in the clear.
    FNetwork->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

TOAuthSignIn::~TOAuthSignIn() {
    // Replies are deleted later, and a command-line run has no later: end them and their
    // connections here, before the manager and its thread go.
    FNetwork->clearConnectionCache();
    if (QCoreApplication::instance()) {
        // Needs an application object, hence the test. With a null receiver it carries out the
        // waiting deletions of all objects in this thread, not only of the replies.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

void TOAuthSignIn::AwaitNetworkEnd() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Polls every millisecond and gives up after 2 seconds; the caller is not told whether the
    // thread has ended.
    while (NetworkThreadRuns() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void TOAuthSignIn::Stop() {
    // Works only during a wait: with no loop running the call is forgotten, not kept for the next
    // wait. FStopped is set so that RunLoop can tell this quit from an ordinary one.
    if (FLoop) {
        FStopped = true;
        FLoop->quit();
    }
}

void TOAuthSignIn::RunLoop() {
    QEventLoop loop;
    // FLoop points to a local, so it must be null again before this returns or throws. It holds
    // one loop only: a wait started inside another would leave it null for the outer one, which
    // Stop and the handlers could then no longer end.
    FLoop = &loop;
    FStopped = false;
    loop.exec();
    FLoop = nullptr;
    if (FStopped) {
        FStopped = false;
        throw EOAuthStopped();
    }
}

TOAuthTokens TOAuthSignIn::SignInWithBrowser(const TOAuthProvider& provider) {
    // Stays here until the token request, while the browser carries only its hash; the provider
    // can then tell that the code is redeemed by the program that asked for it.
    const QByteArray verifier = RandomText(32);
    const QByteArray state = RandomText(16);
    std::optional<QUrlQuery> answer;
    // Each wait ends once: a late timer must not end a later wait.
    bool waitOver = false;
    auto done = [this, &waitOver] {
        if (!waitOver && FLoop) {
            waitOver = true;
            FLoop->quit();
        }
    };
    // Made after answer, state and waitOver, which its callbacks use by reference, so it is
    // destroyed before them on every way out, also when RunLoop throws.
    auto listener = std::make_unique<Listener>(
        [&](const QUrlQuery& query) {
            // Kept even when the state is wrong: the page is chosen here, but the error is raised
            // after the wait, where it reaches the caller.
            answer = query;
            const bool signedIn = query.queryItemValue("state").toUtf8() == state &&
                                  query.hasQueryItem("code") && !query.hasQueryItem("error");
            return QByteArray(signedIn ? "Vantrel is signed in. You can close this page and go "
                                         "back to the window."
                                       : "The sign-in did not succeed. Go back to the Vantrel "
                                         "window to see why.");
        },
        done);
    if (!listener->Listen()) {
        throw EOAuthError("Vantrel could not listen on 127.0.0.1 for the browser's answer to "
                          "the sign-in. Check that no firewall blocks the loopback address, and "
                          "press Connect again.");
    }
    const QString redirect = QString("http://127.0.0.1:%1/").arg(listener->Port());
    QUrl url(QString::fromStdString(provider.authorizationEndpoint));
    FormText query;
    query.Add("response_type", QString("code"))
        .Add("client_id", provider.clientId)
        .Add("redirect_uri", redirect)
        .Add("scope", provider.scope)
        .Add("state", QString::fromLatin1(state))
        .Add("code_challenge", QString::fromLatin1(ChallengeOf(verifier)))
        .Add("code_challenge_method", QString("S256"));
    // An endpoint may have a query of its own, which is kept in front: a=1 becomes
    // a=1&response_type=code and so on.
    const QString own = url.query(QUrl::FullyEncoded);
    url.setQuery((own.isEmpty() ? "" : own + "&") + QString::fromLatin1(query.Text()),
                 QUrl::StrictMode);

    const bool opened = Opener ? Opener(url) : QDesktopServices::openUrl(url);
    if (!opened) {
        throw EOAuthError("Vantrel could not open a web browser for the sign-in. Set a default "
                          "web browser for the desktop, and press Connect again.");
    }
    {
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, done);
        limit.start(FBrowserTimeLimit);
        RunLoop();
    }
    // Closes the port and cancels the listener's 2-second timer, so that neither reaches into the
    // wait in PostToken.
    listener.reset();
    if (!answer) {
        throw EOAuthError("No sign-in came back from the browser within " +
                          TimeLimitText(FBrowserTimeLimit) + ", so Vantrel stopped waiting." +
                          AgainText);
    }
    // Checked before anything else in the answer is used, so an answer from another sign-in cannot
    // put its error text into the message.
    if (answer->queryItemValue("state").toUtf8() != state) {
        throw EOAuthError("The browser brought back an answer that does not belong to this "
                          "sign-in (its state differs), so it was refused." +
                          std::string(AgainText));
    }
    const QString error = answer->queryItemValue("error", QUrl::FullyDecoded);
    if (!error.isEmpty()) {
        const QString description = answer->queryItemValue("error_description", QUrl::FullyDecoded);
        std::string text = "The sign-in was refused in the browser (" + Shortened(error) +
                           (description.isEmpty() ? "" : ": " + Shortened(description)) + ").";
        if (error == "access_denied") {
            text += " Press Connect to sign in again, and allow Vantrel to read the mailbox.";
        } else {
            text += AgainText;
        }
        throw EOAuthError(text);
    }
    FormText form;
    form.Add("grant_type", QString("authorization_code"))
        .Add("code", answer->queryItemValue("code", QUrl::FullyDecoded))
        .Add("redirect_uri", redirect)
        .Add("client_id", provider.clientId)
        .Add("code_verifier", QString::fromLatin1(verifier));
    if (!provider.clientSecret.empty()) {
        form.Add("client_secret", provider.clientSecret);
    }
    int status = 0;
    const QByteArray body = PostToken(provider, form.Text(), status);
    const QJsonObject json = QJsonDocument::fromJson(body).object();
    if (status != 200) {
        const QString description = json.value("error_description").toString();
        throw EOAuthError("The sign-in server of " + provider.name +
                          " refused to issue the tokens (" + RefusalCode(json, status) +
                          (description.isEmpty() ? "" : ": " + Shortened(description)) + ")." +
                          AgainText);
    }
    return TokensOf(body, "");
}

TOAuthTokens TOAuthSignIn::Refresh(const TOAuthProvider& provider,
                                   const std::string& refreshToken) {
    FormText form;
    form.Add("grant_type", QString("refresh_token"))
        .Add("refresh_token", refreshToken)
        .Add("client_id", provider.clientId);
    if (!provider.clientSecret.empty()) {
        form.Add("client_secret", provider.clientSecret);
    }
    int status = 0;
    const QByteArray body = PostToken(provider, form.Text(), status);
    if (status != 200) {
        // invalid_grant: revoked, expired or issued to another client (RFC 6749, 5.2).
        if (status == 400 || status == 401) {
            // Raised as a type of its own so that a caller can tell a kept sign-in that was
            // refused from a failure such as status 503.
            throw EOAuthRefreshRefused(
                "The sign-in server of " + provider.name + " no longer accepts the kept sign-in (" +
                    RefusalCode(QJsonDocument::fromJson(body).object(), status) + ").",
                AgainText);
        }
        throw EOAuthError("The sign-in server of " + provider.name +
                          " could not renew the sign-in (HTTP status " + std::to_string(status) +
                          "). Press Connect to try again.");
    }
    return TokensOf(body, refreshToken);
}

// Returns the body for any HTTP status, refusals included, as the callers read the error code from
// it; a request without any HTTP answer throws instead.
QByteArray TOAuthSignIn::PostToken(const TOAuthProvider& provider, const QByteArray& form,
                                   int& status) {
    QNetworkRequest request(QUrl(QString::fromStdString(provider.tokenEndpoint)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    request.setRawHeader("Accept", "application/json");
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setTransferTimeout(static_cast<int>(RequestTimeLimit.count()));
    if (const QList<QSslCertificate> added = EnvironmentAuthorities(); !added.isEmpty()) {
        QSslConfiguration configuration = request.sslConfiguration();
        // Set outright, so the system's authorities are not dropped for the added ones.
        configuration.setCaCertificates(configuration.caCertificates() +
                                        QSslConfiguration::systemCaCertificates() + added);
        request.setSslConfiguration(configuration);
    }
    QPointer<QNetworkReply> reply = FNetwork->post(request, form);
    auto finished = [this] {
        if (FLoop) {
            FLoop->quit();
        }
    };
    QObject::connect(reply, &QNetworkReply::finished, finished);
    try {
        // If the reply has finished already, its signal will not come again and nothing would quit
        // the loop.
        if (!reply->isFinished()) {
            RunLoop();
        }
    } catch (const EOAuthStopped&) {
        // abort makes the reply emit finished, but RunLoop has already set FLoop to null, so the
        // handler does nothing.
        reply->abort();
        reply->deleteLater();
        throw;
    }
    // Takes effect only when deferred deletions are next processed, so the reply can still be read
    // below.
    reply->deleteLater();
    status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 0) {
        // No HTTP answer at all: the connection, the certificate or the time-out.
        throw EOAuthError("Vantrel could not reach the sign-in server of " + provider.name +
                          " securely: " + Shortened(reply->errorString()) +
                          ". Check the connection and press Connect again.");
    }
    return reply->readAll();
}

TOAuthTokens TOAuthSignIn::TokensOf(const QByteArray& body, const std::string& keptRefresh) const {
    // A body that is not a JSON object gives an empty one here and so ends in the error for a
    // missing access token.
    const QJsonObject json = QJsonDocument::fromJson(body).object();
    TOAuthTokens tokens;
    tokens.accessToken = json.value("access_token").toString().toStdString();
    tokens.refreshToken = json.value("refresh_token").toString().toStdString();
    // A refresh answer may leave out the refresh token, which means that the old one goes on;
    // after a browser sign-in there is no old one to fall back on.
    if (tokens.refreshToken.empty()) {
        tokens.refreshToken = keptRefresh;
    }
    if (tokens.accessToken.empty()) {
        throw EOAuthError("The sign-in server's answer held no access token." +
                          std::string(AgainText));
    }
    // A missing or non-numeric lifetime gives -1 and leaves expires at its initial value. With
    // 3600, expires is an hour from now and AccessUsable holds for the first 59 minutes.
    const double lifetime = json.value("expires_in").toDouble(-1);
    if (lifetime >= 0) {
        tokens.expires = std::chrono::steady_clock::now() +
                         std::chrono::seconds(static_cast<long long>(lifetime));
    }
    return tokens;
}
