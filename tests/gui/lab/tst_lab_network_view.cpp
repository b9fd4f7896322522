// The Lab view over a node of its own: what it shows of the link and the
// last remote requests, its switch that refuses them all, and joining with
// what the user typed (kept, but never a password).
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "gui/lab/LabNetworkView.h"
#include "lab/LabService.h"
#include "settings/LabSettings.h"
#include "support/TestEnvironment.h"

namespace {

// A lab node that is only a record. Tests write its status, then Tell() runs the registered
// listener, and that call is what brings the change to the view's labels. Nothing runs on its own,
// so the tests decide when the view hears of a change.
class FakeLabService : public ILabService {
public:
    // Filled before the view is built where a test checks the first texts, because the view
    // already shows them after construction, without a Tell().
    LabStatus status;
    // Empty while nobody listens, so calls to it are guarded, and the tests read it as a flag for
    // whether a view is subscribed.
    std::function<void()> listener;
    // The argument of each SetRemoteRefused() call in order, so a call too many shows up as well
    // as a wrong one.
    QList<bool> refusals;

    bool Start(const LabOptions&, QString*) override { return true; }
    LabStatus Status() const override { return status; }
    void SetRemoteRefused(bool refused) override {
        refusals << refused;
        // Stored before the listener runs: the listener is called inside this same call and must
        // already find the new value through Status().
        status.remoteRefused = refused;
        if (listener)
            listener();
    }
    void SetStatusListener(std::function<void()> l) override { listener = std::move(l); }
    void Tell() {
        if (listener)
            listener();
    }
};

}  // namespace

class TestLabNetworkView : public QObject {
    Q_OBJECT

    QTemporaryDir m_home, m_runtime;
    // Owned here and lent to the view as a plain pointer. It is null while not joined, and the
    // join and leave hooks replace or destroy it while a view is alive.
    std::unique_ptr<FakeLabService> m_service;
    QList<LabSettings> m_joins;
    // What the join hook answers. Empty means the join succeeds; any other text refuses it and is
    // the reason the view shows.
    QString m_joinError;

    LabNetworkView::Hooks Hooks() {
        // The pointer is fetched at each call and not captured once, since a join puts another
        // service in its place and a leave destroys it.
        return {[this] { return m_service.get(); },
                [this](const LabSettings& settings) {
                    // Recorded before the outcome is decided, so refused attempts count too: the
                    // join test sees one entry after the refusal and two after the success.
                    m_joins << settings;
                    if (m_joinError.isEmpty())
                        m_service = std::make_unique<FakeLabService>();
                    return m_joinError;
                },
                [this] { m_service.reset(); }};
    }

private slots:
    void initTestCase() { IsolateEnvironment(m_home, m_runtime); }
    // The join test stores a broker and switches joining at start on, so each test first writes
    // default settings over whatever an earlier one left.
    void init() {
        m_service.reset();
        m_joins.clear();
        m_joinError.clear();
        SaveLabSettings(LabSettings{});
    }

    void showsTheLinkAndFollowsItsChanges() {
        m_service = std::make_unique<FakeLabService>();
        m_service->status.node = QStringLiteral("n1");
        m_service->status.broker = QStringLiteral("mqtts://broker:8883");
        m_service->status.link = LabStatus::Link::Joining;
        LabNetworkView view(Hooks());
        QVERIFY(view.LinkLabel()->text().contains(QStringLiteral("joining")));
        QVERIFY(view.RemoteLabel()->text().contains(QStringLiteral("off")));
        QVERIFY(!view.RefuseBox()->isEnabled());  // nothing to refuse

        struct Case {
            LabStatus::Link link;
            QString problem;
            int spans;
            QString shown;
        };
        const Case cases[] = {
            {LabStatus::Link::Up, {}, 0, QStringLiteral("since")},
            {LabStatus::Link::Down, QStringLiteral("Cannot reach the broker: refused"), 0,
             QStringLiteral("Cannot reach the broker: refused")},
            {LabStatus::Link::Up, {}, 3, QStringLiteral("3 spans left")},
        };
        for (const Case& c : cases) {
            // Each pass rewrites all four fields, so the broker problem of the second row is gone
            // again when the third row goes back to Up.
            m_service->status.link = c.link;
            m_service->status.problem = c.problem;
            m_service->status.backlogSpans = c.spans;
            m_service->status.upSince = QDateTime::currentDateTimeUtc();
            m_service->Tell();
            QVERIFY2(view.LinkLabel()->text().contains(c.shown),
                     qPrintable(view.LinkLabel()->text()));
        }
        QVERIFY(!view.JoinButton()->isEnabled());
        QVERIFY(view.LeaveButton()->isEnabled());
    }

    void listsTheLastRequestsAndRefusesThemAll() {
        m_service = std::make_unique<FakeLabService>();
        m_service->status.link = LabStatus::Link::Up;
        m_service->status.remoteControl = true;
        m_service->status.operators = {QStringLiteral("alice"), QStringLiteral("bob")};
        LabNetworkView view(Hooks());
        QVERIFY(view.RemoteLabel()->text().contains(QStringLiteral("alice, bob")));
        QVERIFY(view.RefuseBox()->isEnabled());
        const QDateTime t = QDateTime::currentDateTimeUtc();
        // The order of the values is the order of the columns: the operator is the second value
        // and sits in column 1, the outcome is the fifth and sits in column 4.
        m_service->status.lastRequests = {
            {t, QStringLiteral("alice"), QStringLiteral("rig"), QStringLiteral("setChannel"),
             QStringLiteral("done")},
            {t, QStringLiteral("carol"), QStringLiteral("rig"), QStringLiteral("allOff"),
             QStringLiteral("refused: carol only watches")},
        };
        m_service->Tell();
        QCOMPARE(view.RequestTable()->rowCount(), 2);
        QCOMPARE(view.RequestTable()->item(1, 1)->text(), QStringLiteral("carol"));
        QCOMPARE(view.RequestTable()->item(1, 4)->text(),
                 QStringLiteral("refused: carol only watches"));

        // Each click goes to the service and comes back through its listener while the click is
        // still being handled. The exact list {true, false} also fails if the view sends that
        // returning update out as a further refusal.
        view.RefuseBox()->click();
        view.RefuseBox()->click();
        QCOMPARE(m_service->refusals, (QList<bool>{true, false}));
        // The node's own word decides what the box shows.
        m_service->status.remoteRefused = true;
        m_service->Tell();
        QVERIFY(view.RefuseBox()->isChecked());
    }

    void joinsWithWhatWasTypedAndKeepsIt() {
        LabNetworkView view(Hooks());
        QVERIFY(view.LinkLabel()->text().contains(QStringLiteral("Not part")));
        QVERIFY(view.JoinButton()->isEnabled());
        QVERIFY(!view.LeaveButton()->isEnabled());
        view.BrokerEdit()->setText(QStringLiteral("mqtts://broker:8883"));
        view.NodeEdit()->setText(QStringLiteral("n1"));
        view.UserEdit()->setText(QStringLiteral("n1"));
        view.PasswordFileEdit()->setText(QStringLiteral("/home/me/.lab-password"));
        view.OperatorsEdit()->setText(QStringLiteral("alice,bob"));

        // Refused: the reason shows, nothing is kept.
        m_joinError = QStringLiteral("The password file can be read by others: chmod 600");
        view.JoinButton()->click();
        QCOMPARE(m_joins.size(), 1);
        QCOMPARE(view.MessageLabel()->text(), m_joinError);
        QVERIFY(LoadLabSettings().broker.isEmpty());

        m_joinError.clear();
        // Nothing is typed again before this second try, so it succeeds with the right broker only
        // if the refusal left the fields as they were.
        view.JoinButton()->click();
        QCOMPARE(m_joins.size(), 2);
        QCOMPARE(m_joins.last().broker, QStringLiteral("mqtts://broker:8883"));
        QCOMPARE(m_joins.last().operators, QStringLiteral("alice,bob"));
        QVERIFY(view.MessageLabel()->text().isEmpty());
        QVERIFY(m_service->listener);  // the view follows the new node
        const LabSettings kept = LoadLabSettings();
        QCOMPARE(kept.broker, QStringLiteral("mqtts://broker:8883"));
        QCOMPARE(kept.passwordFile, QStringLiteral("/home/me/.lab-password"));
        QVERIFY(!kept.enabled);  // joined now, not at every start

        // No join follows this click: the box has to write the setting by itself.
        view.JoinAtStartBox()->click();
        QVERIFY(LoadLabSettings().enabled);
        // What the settings file holds: the password file's name only.
        QFile ini(m_home.filePath(QStringLiteral("Qeto/Pulsaverde.conf")));
        QVERIFY(ini.open(QIODevice::ReadOnly));
        QVERIFY(ini.readAll().contains("lab-password"));

        // The service is destroyed inside this click, so the view must read its state anew and
        // cope with a null pointer from the first hook.
        view.LeaveButton()->click();
        QVERIFY(!m_service);
        QVERIFY(view.LinkLabel()->text().contains(QStringLiteral("Not part")));
    }

    // The service outlives the view here. A listener left registered would be called by the next
    // status change after its view is gone.
    void aClosedViewNoLongerListens() {
        m_service = std::make_unique<FakeLabService>();
        {
            LabNetworkView view(Hooks());
            QVERIFY(m_service->listener);
        }
        QVERIFY(!m_service->listener);
    }
};

QTEST_MAIN(TestLabNetworkView)
#include "tst_lab_network_view.moc"
