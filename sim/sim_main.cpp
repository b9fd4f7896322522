#include "SimBoard.h"

int main() { return 0; }
