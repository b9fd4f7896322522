// The main window's Protocol tab: the page runs its protocols through the
// instrument's gate, reads conditions from the link's latest values, checks
// against what the board offers now, and stops on all-off and a lost board.
#include <QTabBar>

#include "core/ProtocolBinding.h"
#include "gui/PulsaverdeDlg.h"
#include "gui/pages/ProtocolPage.h"
#include "gui/widgets/TabCtrlEx.h"

void CPulsaverdeDlg::InstallProtocolPage() {
    m_protocolPage = std::make_unique<CProtocolPage>(m_tab);
    // The instrument's one runner: runs started here and through the
    // automation interface both show on the page, which answers its asks.
    ProtocolBinding& protocols = m_instrument.Protocols();
    protocols.SetPrompt(m_protocolPage.get());
    m_protocolPage->SetRunner(&m_instrument.Runner());
    m_protocolPage->SetContextProvider([&protocols] { return protocols.Context(); });
    m_protocolPage->InitDialog();
    // The check follows the board: drivers come with a connect, go with a loss.
    connect(&m_link, &CDeviceLink::connectingChanged, m_protocolPage.get(),
            [this](bool connecting) {
                if (!connecting)
                    m_protocolPage->Recheck();
            });
    // connectingChanged comes before the new board's drivers are taken: once more after.
    connect(&m_link, &CDeviceLink::connected, m_protocolPage.get(),
            [this] { m_protocolPage->Recheck(); });
    connect(&m_link, &CDeviceLink::disconnected, m_protocolPage.get(),
            [this] { m_protocolPage->Recheck(); });
    connect(
        &m_link, &CDeviceLink::portLost, m_protocolPage.get(),
        [this] { m_protocolPage->Recheck(); }, Qt::QueuedConnection);
    const int tab = m_tab->AddPage(QStringLiteral("Protocol"), m_protocolPage.get());
    // Unsaved edits show in the tab's title.
    connect(m_protocolPage.get(), &CProtocolPage::modifiedChanged, this,
            [this, tab](bool modified) {
                m_tab->TabBar()->setTabText(
                    tab, modified ? QStringLiteral("Protocol *") : QStringLiteral("Protocol"));
                m_tab->TabBar()->update();
            });
}
