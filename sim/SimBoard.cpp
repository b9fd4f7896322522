#include "SimBoard.h"
