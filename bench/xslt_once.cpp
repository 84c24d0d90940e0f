// One transform per process, for timing whole processes against xsltproc
// (xslt_bench.sh): xslt_once STYLESHEET INPUT OUTPUT.

#include "metadata/xslttransform.h"

#include <QString>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s STYLESHEET INPUT OUTPUT\n", argv[0]);
        return 2;
    }
    QString error;
    if (!CVCore::XsltTransform::transformFile(QString::fromLocal8Bit(argv[1]),
                                              QString::fromLocal8Bit(argv[2]),
                                              QString::fromLocal8Bit(argv[3]), error)) {
        std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
        return 1;
    }
    return 0;
}
