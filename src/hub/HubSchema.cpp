/*
 * Supplies the SQL that builds the hub's database, as ordered lists of statements, one list per
 * schema version, for SQLite or PostgreSQL. Step picks the list for a version, and the dialects
 * differ only in how row ids are declared and how tables found by key are stored. The lists only
 * create tables and indexes and insert the starting version row; none of them raises the stored
 * version, so whoever runs a step has to record it.
 */
#include "hub/HubSchema.h"

namespace HubSchema {

namespace {

QStringList Version1(Dialect d) {
    const bool pg = d == Dialect::Postgres;
    // SQLite numbers new rows by itself only when the column type is exactly INTEGER PRIMARY KEY;
    // PostgreSQL needs BIGSERIAL for the same effect.
    const QString id =
        pg ? QStringLiteral("id BIGSERIAL PRIMARY KEY") : QStringLiteral("id INTEGER PRIMARY KEY");
    // Values and buckets are looked up by their key only: no row id needed.
    const QString keyed = pg ? QString() : QStringLiteral(" WITHOUT ROWID");
    // The order matters: nodes comes before boards, and boards before board_states and events,
    // because PostgreSQL refuses a reference to a table that does not exist yet. The digest in a
    // key lets different bodies share a time: for board 3 at t_ms 1000, digests "a" and "b" both
    // fit, but a second "a" conflicts. A bucket keeps n and vsum instead of a mean, so buckets can
    // be combined: 2 values summing to 10 and 3 summing to 20 give 30 / 5 = 6.
    return {
        QStringLiteral("CREATE TABLE schema_version (version INTEGER NOT NULL)"),
        QStringLiteral("INSERT INTO schema_version (version) VALUES (0)"),
        QStringLiteral("CREATE TABLE nodes (%1, name TEXT NOT NULL UNIQUE, "
                       "online INTEGER NOT NULL DEFAULT 0, status TEXT, "
                       "last_seen_ms BIGINT NOT NULL DEFAULT 0)")
            .arg(id),
        QStringLiteral("CREATE TABLE node_status (node_id BIGINT NOT NULL REFERENCES nodes (id), "
                       "t_ms BIGINT NOT NULL, online INTEGER NOT NULL, body TEXT, "
                       "PRIMARY KEY (node_id, t_ms, online))"),
        QStringLiteral("CREATE TABLE boards (%1, node_id BIGINT NOT NULL REFERENCES nodes (id), "
                       "name TEXT NOT NULL, state TEXT, state_ms BIGINT NOT NULL DEFAULT 0, "
                       "last_ms BIGINT NOT NULL DEFAULT 0, UNIQUE (node_id, name))")
            .arg(id),
        QStringLiteral(
            "CREATE TABLE board_states (board_id BIGINT NOT NULL REFERENCES boards (id), "
            "t_ms BIGINT NOT NULL, digest TEXT NOT NULL, body TEXT NOT NULL, "
            "PRIMARY KEY (board_id, t_ms, digest))"),
        QStringLiteral("CREATE TABLE quantities (%1, name TEXT NOT NULL UNIQUE, unit TEXT)")
            .arg(id),
        QStringLiteral(
            "CREATE TABLE samples (board_id BIGINT NOT NULL, quantity_id BIGINT NOT NULL, "
            "t_ms BIGINT NOT NULL, value DOUBLE PRECISION NOT NULL, "
            "PRIMARY KEY (board_id, quantity_id, t_ms))%1")
            .arg(keyed),
        QStringLiteral(
            "CREATE TABLE buckets (board_id BIGINT NOT NULL, quantity_id BIGINT NOT NULL, "
            "width_ms BIGINT NOT NULL, start_ms BIGINT NOT NULL, n BIGINT NOT NULL, "
            "vmin DOUBLE PRECISION NOT NULL, vmax DOUBLE PRECISION NOT NULL, "
            "vsum DOUBLE PRECISION NOT NULL, "
            "PRIMARY KEY (board_id, quantity_id, width_ms, start_ms))%1")
            .arg(keyed),
        QStringLiteral("CREATE TABLE events (%1, board_id BIGINT NOT NULL REFERENCES boards (id), "
                       "t_ms BIGINT NOT NULL, kind TEXT NOT NULL, digest TEXT NOT NULL, "
                       "body TEXT NOT NULL, UNIQUE (board_id, t_ms, digest))")
            .arg(id),
        QStringLiteral("CREATE INDEX events_by_time ON events (board_id, t_ms)"),
        QStringLiteral("CREATE TABLE audit (%1, t_ms BIGINT NOT NULL, actor TEXT NOT NULL, "
                       "peer TEXT NOT NULL, action TEXT NOT NULL, target TEXT NOT NULL, "
                       "outcome TEXT NOT NULL, detail TEXT NOT NULL)")
            .arg(id),
        QStringLiteral("CREATE INDEX audit_by_time ON audit (t_ms)"),
    };
}

// The alerts the hub sent.
QStringList Version2(Dialect d) {
    const QString id = d == Dialect::Postgres ? QStringLiteral("id BIGSERIAL PRIMARY KEY")
                                              : QStringLiteral("id INTEGER PRIMARY KEY");
    // Node and board are kept as text without references, so an alert row does not depend on rows
    // in the other tables.
    return {
        QStringLiteral("CREATE TABLE alerts (%1, t_ms BIGINT NOT NULL, rule TEXT NOT NULL, "
                       "kind TEXT NOT NULL, node TEXT NOT NULL, board TEXT NOT NULL, "
                       "subject TEXT NOT NULL, channel TEXT NOT NULL, target TEXT NOT NULL, "
                       "outcome TEXT NOT NULL, detail TEXT NOT NULL)")
            .arg(id),
        QStringLiteral("CREATE INDEX alerts_by_time ON alerts (t_ms)"),
    };
}

}  // namespace

// A database already past a step does not run it again, so a table change belongs in a new step,
// with a new case here and a higher kLatestVersion.
QStringList Step(int version, Dialect dialect) {
    switch (version) {
        case 1:
            return Version1(dialect);
        case 2:
            return Version2(dialect);
        // An unknown version gives an empty list, not an error.
        default:
            return {};
    }
}

}  // namespace HubSchema
