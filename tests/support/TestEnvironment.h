#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Gives a test its own settings, ports folder and current folder before anything
// reads them: QSettings goes under home, the simulated boards' links under
// runtime, session records and ErrorLog.txt into home.
inline void IsolateEnvironment(QTemporaryDir& home, QTemporaryDir& runtime) {
    QVERIFY(home.isValid());
    QVERIFY(runtime.isValid());
    QFile::setPermissions(runtime.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path()));
    // Session records of boards a test connects stay in the test's home too.
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + QStringLiteral("/data")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QDir::setCurrent(home.path());
}
