#pragma once

#include <QStringList>

// The hub's tables, made and upgraded by the hub itself: step n takes a
// database from version n-1 to n. A database of a later version than this
// hub knows is left alone.
namespace HubSchema {

enum class Dialect { Sqlite, Postgres };

constexpr int kLatestVersion = 2;

// The statements of one step, 1..kLatestVersion.
QStringList Step(int version, Dialect dialect);

// Time buckets kept for long ranges, narrowest first (milliseconds).
constexpr qint64 kBucketWidthsMs[] = {10'000, 60'000, 600'000, 3'600'000};

}  // namespace HubSchema
