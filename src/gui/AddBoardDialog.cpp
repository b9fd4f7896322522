/*
 * Builds a two-field form and leaves its answers to be read once it closes: LabWindow runs it,
 * checks for Accepted and passes the trimmed port and name on. Nothing is checked here beyond the
 * length of the name.
 */
#include "gui/AddBoardDialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>

#include "core/BoardRack.h"

AddBoardDialog::AddBoardDialog(const QStringList& ports, QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("Add board"));
    auto* form = new QFormLayout(this);
    m_port = new QComboBox(this);
    m_port->setEditable(true);
    m_port->addItems(ports);
    // With no ports, index -1 leaves the field empty, so the user has to type one.
    m_port->setCurrentIndex(ports.isEmpty() ? -1 : 0);
    form->addRow(tr("Port:"), m_port);
    m_name = new QLineEdit(this);
    m_name->setMaxLength(BoardRack::kMaxNameLength);
    m_name->setPlaceholderText(tr("kept for the board, or \"board N\""));
    form->addRow(tr("Name:"), m_name);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(tr("Add and connect"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);
}

QString AddBoardDialog::Port() const {
    return m_port->currentText().trimmed();
}

QString AddBoardDialog::Name() const {
    return m_name->text().trimmed();
}
