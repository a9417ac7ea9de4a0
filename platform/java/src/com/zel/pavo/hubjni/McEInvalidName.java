package com.zel.pavo.hubjni;

/** Client error 35. */
public class McEInvalidName extends com.zel.pavo.util.CuException {
    public McEInvalidName(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
