// A module with one entry point, for the loader's tests.
#include <QtGlobal>

extern "C" Q_DECL_EXPORT int pv_fixture_answer() {
    return 42;
}
