int auditCommandMain(int argc, char **argv);

int main(int argc, char **argv) { return auditCommandMain(argc, argv); }
