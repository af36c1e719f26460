#pragma once

// Stands in for the user's browser in the window tests (header only: it needs Qt): it follows
// the authorization URL to the authorization server and the server's redirect to the program's
// loopback listener, as a user who approves would. A test may alter either on the way, as a
// tampered page or a forged answer would.

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>
#include <functional>

#include "app/OAuthSignIn.h"
#include "support/test_certificates.h"

namespace testsupport {

// Makes Qt's HTTPS in this process trust the test authority (the system's authorities stay).
inline void TrustTestAuthorityInQt() {
    static const bool done = [] {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificates(QString::fromStdString(TestCertificates::Get().CaFile));
        QSslConfiguration::setDefaultConfiguration(configuration);
        return true;
    }();
    (void)done;
}

class BrowserStandIn {
public:
    BrowserStandIn() {
        TrustTestAuthorityInQt();
        FNetwork.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        FPrevious = SetBrowserOpener([this](const QUrl& url) { return Open(url); });
    }
    ~BrowserStandIn() { SetBrowserOpener(std::move(FPrevious)); }
    BrowserStandIn(const BrowserStandIn&) = delete;
    BrowserStandIn& operator=(const BrowserStandIn&) = delete;

    // The authorization URL as the browser requests it, and the redirect as it follows it.
    std::function<QUrl(QUrl)> alterRequest;
    std::function<QUrl(QUrl)> alterRedirect;
    // Opens nothing, as when the user walked away from the browser.
    bool ignore = false;
    // Refuses to open, as when the desktop has no browser.
    bool fail = false;

    int opened = 0;
    QUrl lastUrl;
    QUrl lastRedirect;
    // The page the program's listener answered with.
    QByteArray lastPage;

private:
    bool Open(const QUrl& url) {
        if (fail) {
            return false;
        }
        ++opened;
        lastUrl = url;
        if (ignore) {
            return true;
        }
        QNetworkReply* reply =
            FNetwork.get(QNetworkRequest(alterRequest ? alterRequest(url) : url));
        QObject::connect(reply, &QNetworkReply::finished, [this, reply] {
            reply->deleteLater();
            QUrl target = reply->header(QNetworkRequest::LocationHeader).toUrl();
            if (!target.isValid() || target.isEmpty()) {
                return;
            }
            lastRedirect = alterRedirect ? alterRedirect(target) : target;
            QNetworkReply* page = FNetwork.get(QNetworkRequest(lastRedirect));
            QObject::connect(page, &QNetworkReply::finished, [this, page] {
                page->deleteLater();
                lastPage = page->readAll();
            });
        });
        return true;
    }

    QNetworkAccessManager FNetwork;
    TBrowserOpener FPrevious;
};

} // namespace testsupport
