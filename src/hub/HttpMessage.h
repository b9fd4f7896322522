#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrlQuery>

// One request as the hub's server read it: bounded in every part before it
// is handed on (HttpConnection::Limits).
struct HttpRequest {
    QByteArray method;  // GET, HEAD or POST
    QByteArray target;  // as sent: path and query, still encoded
    QString path;       // percent-decoded once
    QUrlQuery query;
    QHash<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
    QString peer;  // the client's address
    bool keepAlive = true;

    QByteArray header(const QByteArray& lowerName) const { return headers.value(lowerName); }
    QByteArray cookie(const QByteArray& name) const;
};

struct HttpResponse {
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;

    void addHeader(const QByteArray& name, const QByteArray& value) {
        headers.append({name, value});
    }

    static HttpResponse Json(int status, const QByteArray& json);
    static HttpResponse Error(int status, const QString& message);
    static HttpResponse Redirect(const QByteArray& location);
    static QByteArray ReasonPhrase(int status);
};
