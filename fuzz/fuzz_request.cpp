// Feeds arbitrary text to the automation interface's request decoder and
// checks what must always hold: a valid request passes its method's checks, an
// error has a known code and a message, and every answer is a JSON object.
#include <QJsonDocument>
#include <QJsonObject>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "api/JsonRpc.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool KnownCode(int code) {
    switch (code) {
        case ApiCode::ParseError:
        case ApiCode::InvalidRequest:
        case ApiCode::MethodNotFound:
        case ApiCode::InvalidParams:
            return true;
        default:
            return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const DecodeResult result = DecodeRequest(text);
    if (result.request) {
        const MethodSignature* signature = FindMethod(result.request->method);
        Check(signature != nullptr);
        Check(!CheckParams(*signature, result.request->params).has_value());
        Check(result.answer == result.request->hasId);
        Check(result.id.isString() || result.id.isDouble() || result.id.isNull());
        const QJsonObject answer = QJsonDocument::fromJson(ResultMessage(result.id, true)).object();
        Check(answer.value(u"jsonrpc") == QJsonValue(QStringLiteral("2.0")));
    } else {
        Check(KnownCode(result.error.code));
        Check(!result.error.message.isEmpty());
        // Only errors about a well-formed notification go unanswered.
        Check(result.answer || result.error.code == ApiCode::MethodNotFound ||
              result.error.code == ApiCode::InvalidParams);
        const QJsonObject answer =
            QJsonDocument::fromJson(ErrorMessage(result.id, result.error)).object();
        Check(answer.value(u"error")[u"code"].toInt() == result.error.code);
    }
    return 0;
}
