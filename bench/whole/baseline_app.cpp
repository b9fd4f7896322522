// The yardstick for the program's figures: a minimal Qt Widgets window with the
// main window's two 100 ms timers doing nothing. Without options it runs until
// closed (start-up is measured from outside); with --seconds N it runs N seconds
// after showing and prints its CPU time and peak memory as the driver does.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>

#include "ProcStats.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    int seconds = 0;
    const QStringList args = QCoreApplication::arguments();
    const qsizetype at = args.indexOf(QStringLiteral("--seconds"));
    if (at >= 0)
        seconds = args.value(at + 1).toInt();

    QDialog window;
    window.setWindowTitle(QStringLiteral("baseline"));
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("baseline"), &window));
    window.resize(400, 300);

    QTimer timer1;
    QTimer timer3;
    QObject::connect(&timer1, &QTimer::timeout, [] {});
    QObject::connect(&timer3, &QTimer::timeout, [] {});
    timer1.start(100);
    timer3.start(100);
    window.show();

    if (seconds <= 0)
        return app.exec();

    QTimer::singleShot(1000, [seconds] {
        const double cpu0 = ProcStats::CpuSeconds();
        QTimer::singleShot(seconds * 1000, [cpu0, seconds] {
            const double cpu = ProcStats::CpuSeconds() - cpu0;
            std::printf("cpu_s %.3f\ncpu_percent %.3f\nvmhwm_kb %ld\n", cpu, 100.0 * cpu / seconds,
                        ProcStats::StatusKb("VmHWM:"));
            std::fflush(stdout);
            QCoreApplication::quit();
        });
    });
    return app.exec();
}
