package com.zel.pavo.hubjni;

/** Client error 11. */
public class McESentIntrpt extends com.zel.pavo.util.CuException {
    public McESentIntrpt(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
