#pragma once
// The marshalling tables of IKivUidTsb that the IDL compiler generated (Windows), passed to
// the marshalling runtime as they are; nullptr on POSIX, which has no marshalling.
extern "C" const void* KivProxyFileList();
extern "C" void* KivProxyFactory();
