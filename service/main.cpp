#include "service/service_main.h"

int main(int argc, char** argv) { return corvane::ServiceMain(argc, argv); }
