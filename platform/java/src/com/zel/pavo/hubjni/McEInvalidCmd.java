package com.zel.pavo.hubjni;

/** Client error 8. */
public class McEInvalidCmd extends com.zel.pavo.util.CuException {
    public McEInvalidCmd(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
