package com.zel.pavo.hubjni;

/** Client error 15. */
public class McEInvalidEid extends com.zel.pavo.util.CuException {
    public McEInvalidEid(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
