package com.zel.pavo.hubjni;

/** Client error 16. */
public class McEInvalidOpt extends com.zel.pavo.util.CuException {
    public McEInvalidOpt(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
