#pragma once

#include <QDialog>
#include <QStringList>

class QComboBox;
class QLineEdit;

// Asks for the port of a board to add and, if the user likes, its name
// (empty: the name kept for the board found there, or the next "board N").
class AddBoardDialog : public QDialog {
    Q_OBJECT
public:
    // ports: the ports to offer, the first preselected; one may be typed too.
    explicit AddBoardDialog(const QStringList& ports, QWidget* parent = nullptr);

    QString Port() const;
    QString Name() const;
    QComboBox* PortBox() const { return m_port; }
    QLineEdit* NameBox() const { return m_name; }

private:
    QComboBox* m_port = nullptr;
    QLineEdit* m_name = nullptr;
};
