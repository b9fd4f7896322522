/*
 * Reads pieces of session files on a separate thread and hands each back as a finished list of
 * entries. Read posts the query to the Worker, which lives on m_thread; the Worker fills a
 * LabBacklogChunk, and a second posted call brings it to the LabBacklogReader's thread, where done
 * runs. The SessionReaders are made, used and closed on m_thread alone.
 */
#include "lab/LabBacklogReader.h"

#include <QMetaObject>
#include <list>
#include <memory>
#include <utility>

#include "lab/LabPayloads.h"
#include "record/SessionReader.h"

class LabBacklogReader::Worker : public QObject {
public:
    LabBacklogChunk Read(const LabBacklogQuery& query) {
        LabBacklogChunk chunk;
        SessionReader* reader = Open(query.path);
        if (!reader->IsOpen()) {
            chunk.error = reader->ErrorText();
            return chunk;
        }
        SessionReader::Filter filter;
        filter.afterId = query.afterId;
        // The row at fromNs was already sent, so the span starts one nanosecond later: after 1000
        // comes 1001.
        filter.fromMonoNs = query.fromNs + 1;
        filter.toMonoNs = query.toNs;
        // lastId is where the next piece goes on, which works only if the rows come in the order
        // of their ids.
        filter.inIdOrder = true;
        bool ok = false;
        if (query.events) {
            ok = reader->ForEachEvent(filter, [&](const SessionReader::Event& e) {
                LabPayloads::AppendEvent(chunk.list,
                                         {e.kind, e.source, e.text, e.verdict, e.utc, e.monoNs});
                chunk.lastId = e.id;
                chunk.lastNs = std::max(chunk.lastNs, e.monoNs);
                // False ends the reading: with a limit of 500, the 500th row is still taken and is
                // the last.
                return ++chunk.rows < query.limit;
            });
        } else {
            ok = reader->ForEachSample(filter, [&](const SessionReader::Sample& s) {
                LabPayloads::AppendValue(chunk.list,
                                         {s.quantity, s.unit, s.value, s.utc, s.monoNs});
                chunk.lastId = s.id;
                chunk.lastNs = std::max(chunk.lastNs, s.monoNs);
                return ++chunk.rows < query.limit;
            });
        }
        if (!ok)
            chunk.error = reader->ErrorText();
        return chunk;
    }

    void CloseAll() { m_open.clear(); }

private:
    SessionReader* Open(const QString& path) {
        for (auto it = m_open.begin(); it != m_open.end(); ++it) {
            if (it->first == path) {
                m_open.splice(m_open.begin(), m_open, it);  // the latest used first
                return m_open.front().second.get();
            }
        }
        m_open.emplace_front(path, std::make_unique<SessionReader>(path));
        // The new file is at the front, so the one dropped is the least recently used: a fifth
        // file closes the one unused longest.
        if (static_cast<int>(m_open.size()) > kOpenFiles)
            m_open.pop_back();
        return m_open.front().second.get();
    }

    std::list<std::pair<QString, std::unique_ptr<SessionReader>>> m_open;
};

LabBacklogReader::LabBacklogReader(QObject* parent) : QObject(parent) {
    m_thread.setObjectName(QStringLiteral("lab backlog"));
    // No parent, since Qt does not move an object that has one to another thread; the destructor
    // deletes it instead.
    m_worker = new Worker;
    m_worker->moveToThread(&m_thread);
    m_thread.start();
}

LabBacklogReader::~LabBacklogReader() {
    // The readers' database connections belong to the reading thread.
    QMetaObject::invokeMethod(
        m_worker, [w = m_worker] { w->CloseAll(); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
    delete m_worker;
}

void LabBacklogReader::Read(const LabBacklogQuery& query,
                            std::function<void(const LabBacklogChunk&)> done) {
    QMetaObject::invokeMethod(m_worker, [this, w = m_worker, query, done = std::move(done)] {
        LabBacklogChunk chunk = w->Read(query);
        QMetaObject::invokeMethod(
            this, [done, chunk = std::move(chunk)] { done(chunk); }, Qt::QueuedConnection);
    });
}
