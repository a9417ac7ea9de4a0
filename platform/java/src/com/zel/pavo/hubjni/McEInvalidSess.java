package com.zel.pavo.hubjni;

/** Client error 5. */
public class McEInvalidSess extends com.zel.pavo.util.CuException {
    public McEInvalidSess(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
