package com.zel.pavo.hubjni;

/** Client error 1. */
public class McELib extends com.zel.pavo.util.CuException {
    public McELib(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
