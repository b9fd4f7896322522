/*
 * Plain request and response values for the hub's web server, free of any socket work. Responses
 * are built by factories that fill a status, a body and headers; Error goes through Json so that
 * error answers have the same shape and content type as other JSON answers.
 */
#include "hub/HttpMessage.h"

#include <QJsonDocument>
#include <QJsonObject>

// Names are compared exactly, and the first match wins when a cookie is sent twice. Only the first
// '=' separates name and value: for "a=1; sid=x=y", asking for "sid" gives "x=y". A part without
// '=' or with an empty name is skipped, and an absent cookie gives the same empty result as an
// empty one.
QByteArray HttpRequest::cookie(const QByteArray& name) const {
    const QByteArray all = header("cookie");
    for (const QByteArray& part : all.split(';')) {
        const QByteArray p = part.trimmed();
        const qsizetype eq = p.indexOf('=');
        if (eq > 0 && p.left(eq) == name) {
            return p.mid(eq + 1);
        }
    }
    return {};
}

HttpResponse HttpResponse::Json(int status, const QByteArray& json) {
    HttpResponse r;
    r.status = status;
    r.contentType = "application/json; charset=utf-8";
    r.body = json;
    return r;
}

HttpResponse HttpResponse::Error(int status, const QString& message) {
    // Built as a JSON document, not by joining strings, so quotes and control characters in the
    // message are escaped.
    return Json(status, QJsonDocument(QJsonObject{{QStringLiteral("error"), message}})
                            .toJson(QJsonDocument::Compact));
}

HttpResponse HttpResponse::Redirect(const QByteArray& location) {
    HttpResponse r;
    // 303 makes the browser fetch the new location with GET, even after a POST.
    r.status = 303;
    r.addHeader("Location", location);
    return r;
}

QByteArray HttpResponse::ReasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 411:
            return "Length Required";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Status";
    }
}
