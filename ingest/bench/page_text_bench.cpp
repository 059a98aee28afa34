#include "testsupport/testsupport.h"
int main(){return 0;}
