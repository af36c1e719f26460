// Gives this otherwise empty source file one symbol to define.
int vantrel_testsupport_anchor = 0;
