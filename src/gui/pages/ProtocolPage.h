#pragma once

#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

#include "board/ICommandGate.h"
#include "gui/pages/PageBase.h"
#include "protocol/Protocol.h"
#include "protocol/ProtocolChecker.h"
#include "protocol/ProtocolRunner.h"
#include "settings/SteadyClock.h"

class QLabel;
class QMessageBox;
class QPlainTextEdit;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class QUndoStack;
class StepForm;

// Protocol page: opens, edits, checks and saves a protocol, and runs it
// through the runner the main window gives it, showing where the run is.
// It also answers the runner's "ask" steps. A step is edited in its form, in
// its row's JSON values, or the whole protocol as JSON text; every edit can be
// undone.
class CProtocolPage : public CPageBase, public IProtocolPrompt {
    Q_OBJECT
public:
    explicit CProtocolPage(QWidget* parent = nullptr);
    ~CProtocolPage() override;

    void InitDialog() override;

    // The runner that runs protocols (not owned); its signals drive the run display.
    void SetRunner(ProtocolRunner* runner);
    // Or the page's own runner on the steady clock, sending through gate and
    // reading conditions from reader (not owned). The main window calls it once
    // and tells the returned runner about all-off and a lost board.
    ProtocolRunner* UseGate(ICommandGate& gate, IQuantityReader* reader);
    // What the board offers now: drivers, limits, streamed quantities. Asked
    // at every check, so findings follow the board and the slots.
    void SetContextProvider(std::function<ProtocolContext()> provider);
    // The file chooser (tests answer it); save tells which kind. Empty: cancelled.
    void SetFileChooser(std::function<QString(bool save)> chooser);

    bool LoadFile(const QString& path);  // tells the user why not
    bool SaveFile(const QString& path);
    // A protocol to edit from scratch: no edits to undo, nothing unsaved.
    void SetProtocol(const Protocol& protocol);
    const Protocol& CurrentProtocol() const { return m_protocol; }
    const QList<ProtocolFinding>& Findings() const { return m_findings; }
    // Checks again, for instance after the board or a slot changed.
    void Recheck();

    // Edits since the last load, save or new.
    bool IsModified() const;
    // True when nothing unsaved would be lost, or the user agrees to lose it.
    bool ConfirmDiscard();
    QUndoStack* UndoStack() const { return m_undo; }
    // The selected step's form; nullptr until a step was first selected.
    StepForm* Form() const { return m_form; }
    // The JSON text of the whole protocol; nullptr until first shown.
    QPlainTextEdit* JsonText() const { return m_json; }

    // Handlers of the buttons.
    void OnNew();
    void OnToggleJson();
    void OnApplyJson();
    void OnLoad();
    void OnSave();
    void OnAdd();
    void OnRemove();
    void OnMove(int delta);
    void OnStart();
    void OnHoldResume();
    void OnSkip();
    void OnAbort();

    // The step list's row of a step, and the selected step's path.
    QTreeWidgetItem* ItemAt(const StepPath& path) const;
    StepPath SelectedPath() const;
    void SelectPath(const StepPath& path);

    // Elapsed and remaining time, next step; a timer calls it during a run.
    void UpdateRunDisplay();

    // IProtocolPrompt: a box that does not block, so the run keeps its clock.
    void Ask(const QString& text, std::function<void(bool ok)> answer) override;
    void CancelAsk() override;

signals:
    // The protocol has, or no longer has, edits that are not saved.
    void modifiedChanged(bool modified);

private:
    // Every change of the protocol by the user goes through here.
    void Edit(const QString& text, const Protocol& after, const StepPath& select,
              const QString& mergeKey = {});
    void ApplyEdit(const Protocol& protocol, const StepPath& select);
    // Shows a protocol without touching the edits (a run started elsewhere).
    void Show(const Protocol& protocol);
    void UpdateHeader();
    void ShowSelectedForm();
    void OnFormEdited(const QString& key);
    void InsertSteps(const std::vector<ProtocolStep>& steps, const QString& text);
    std::vector<ProtocolStep> NewSteps(int choice) const;
    void SetJsonShown(bool shown);
    void Rebuild();
    void AddItems(QTreeWidgetItem* parent, const std::vector<ProtocolStep>& steps,
                  const StepPath& parentPath);
    void OnItemChanged(QTreeWidgetItem* item, int column);
    void UpdateButtons();
    void HighlightStep(const StepPath& path);
    void OnRunFinished(ProtocolRunner::Outcome outcome, const QString& reason);
    static std::vector<ProtocolStep>* ListOf(Protocol& protocol, const StepPath& path, int* index);
    bool Running() const;
    void ShowOutsideRun();

    // What the user was editing while a run started elsewhere (the
    // automation interface) is shown; back when that run ends.
    struct Editing {
        Protocol protocol;
        QString path;
    };
    std::optional<Editing> m_editing;
    bool m_startingHere = false;

    // Declared before the runner, so the runner goes first.
    std::unique_ptr<SteadyClock> m_ownClock;
    std::unique_ptr<ProtocolRunner> m_ownRunner;
    Protocol m_protocol;
    QString m_path;
    QList<ProtocolFinding> m_findings;
    ProtocolRunner* m_runner = nullptr;
    std::function<ProtocolContext()> m_contextProvider;
    std::function<QString(bool)> m_fileChooser;
    QTreeWidget* m_steps = nullptr;
    QTimer* m_runTimer = nullptr;
    StepPath m_highlighted;
    bool m_rebuilding = false;
    QPointer<QMessageBox> m_askBox;
    QUndoStack* m_undo = nullptr;
    StepForm* m_form = nullptr;
    QPlainTextEdit* m_json = nullptr;
    bool m_jsonShown = false;
    bool m_applyInPlace = false;  // an edit in a row: the row is brought up to date itself
};
