#include "SimBoard.h"

struct CSimBoard::Impl {
    SimOptions options;
};

CSimBoard::CSimBoard(SimOptions options) : d(std::make_unique<Impl>()) { d->options = options; }
CSimBoard::~CSimBoard() = default;
bool CSimBoard::Start() { return false; }
void CSimBoard::Stop() {}
void CSimBoard::Unplug() {}
bool CSimBoard::IsRunning() const { return false; }
QString CSimBoard::LinkPath() const { return {}; }
QString CSimBoard::SlavePath() const { return {}; }
QStringList CSimBoard::Received() const { return {}; }
QByteArray CSimBoard::ReceivedBytes() const { return {}; }
void CSimBoard::ClearReceived() {}
bool CSimBoard::WaitForReceived(const QString&, int) const { return false; }
double CSimBoard::Flow() const { return 0; }
double CSimBoard::Pressure() const { return 0; }
bool CSimBoard::IsChannelRunning(int) const { return false; }
int CSimBoard::RegulationType() const { return 0; }
bool CSimBoard::IsRegulating() const { return false; }
int CSimBoard::RegulationTarget() const { return 0; }
int CSimBoard::LedToggles() const { return 0; }
void CSimBoard::SetFirmwareDate(int) {}
