/*
 * Runs the server; the exit code is its status, or 1 without one.
 */
#include <cstdio>

#include "server/front/start.h"

int main() {
    auto status = groovance::start::run();
    if (status) return *status;
    return 1;
}
