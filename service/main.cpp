/*
 * Passes the process arguments unchanged to ServiceMain, which does the rest.
 */
#include "service/service_main.h"

int main(int argc, char** argv) { corvane::ServiceMain(argc, argv); }
