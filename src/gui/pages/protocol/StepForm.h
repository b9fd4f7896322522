#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "protocol/Protocol.h"
#include "protocol/ProtocolChecker.h"

class QGridLayout;
class QLabel;

// The form of one step: its kind's fields with their units, each with the
// reason beside it when the check finds something wrong with that field.
// It holds no rules of its own: the page puts the step it makes through the
// file's rules and the checker and hands the findings back.
class StepForm : public QWidget {
    Q_OBJECT
public:
    explicit StepForm(QWidget* parent = nullptr);

    // Shows step (at path) in the form; the fields keep their widgets while
    // the same step is shown again, so typing is never interrupted.
    void Show(const ProtocolStep& step, const StepPath& path);
    void Clear();
    const StepPath& Path() const { return m_path; }
    // The step as the fields have it (a repeat keeps its block).
    ProtocolStep Step() const;

    // Findings of the shown step, each beside the field it names; problem is a
    // reason that belongs to no finding (the file's rules refused the value).
    void ShowFindings(const QList<ProtocolFinding>& findings, const QString& problem = {});

    // The field of a key as the file names it ("frequency", "quantity"), and
    // the reason shown beside it; for tests and for focus.
    QWidget* Field(const QString& key) const;
    QString Reason(const QString& key) const;
    QString GeneralReason() const;

signals:
    // The user changed a field (key as the file names it).
    void edited(const QString& key);

private:
    struct Row {
        QLabel* label = nullptr;
        QWidget* field = nullptr;
        QLabel* reason = nullptr;
        QStringList words;  // a finding naming one of them is this field's
    };
    void Build(const ProtocolStep& step);
    void Fill(const ProtocolStep& step);
    void UpdateRows();
    Row& AddRow(const QString& key, const QString& label, QWidget* field,
                const QStringList& words = {});
    QWidget* Spin(const QString& key, int minimum, const QString& special, const QString& suffix);
    QWidget* Seconds(const QString& key, double minimum, const QString& special = {});
    QWidget* Number(const QString& key);
    QWidget* Choice(const QString& key, const QStringList& items);
    void AddConditionRows(const QString& prefix);
    int ChoiceIndex(const QString& key) const;
    int SpinValue(const QString& key) const;
    double NumberValue(const QString& key) const;
    void SetChoice(const QString& key, int index);
    void SetSpin(const QString& key, int value);
    void SetNumber(const QString& key, double value);
    ProtocolCondition ConditionFromRows() const;
    void FillCondition(const ProtocolCondition& condition);

    QGridLayout* m_grid = nullptr;
    QLabel* m_general = nullptr;
    QMap<QString, Row> m_rows;
    QStringList m_order;
    ProtocolStep m_base;  // kind and block of the shown step
    StepPath m_path;
    bool m_filling = false;
};
