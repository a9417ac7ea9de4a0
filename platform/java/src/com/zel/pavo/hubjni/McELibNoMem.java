package com.zel.pavo.hubjni;

/** Client error 25. */
public class McELibNoMem extends com.zel.pavo.util.CuException {
    public McELibNoMem(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
