package com.zel.pavo.hubjni;

/** Client error 18. */
public class McENoMem extends com.zel.pavo.util.CuException {
    public McENoMem(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
