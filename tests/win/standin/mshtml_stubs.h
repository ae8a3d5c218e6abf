// Bases of the stand-in browser's document objects: every method of the
// MSHTML interfaces below answers E_NOTIMPL, so that a document object only
// writes the methods it really serves. IUnknown and IDispatch are left to the
// object itself. Made from the method lists of MinGW's mshtml.h.
#pragma once

#include <windows.h>
// windows.h first: the COM headers build on it.
#include <mshtml.h>

namespace veloxa::standin {

// The IHTMLDocument2 half of HtmlDocument, which overrides get_all, get_body and get_URL. The
// bodies return without touching their arguments, so an out parameter keeps what the caller put
// there, and callers must test the HRESULT before using it. Because these methods are noexcept, an
// override in a derived class must be noexcept as well, or it does not compile; the override
// keyword likewise turns a signature that differs from mshtml.h into a compile error.
class HtmlDocumentStub : public IHTMLDocument2 {
 public:
  // IHTMLDocument
  STDMETHODIMP get_Script(IDispatch** /*p*/) noexcept override { return E_NOTIMPL; }
  // IHTMLDocument2
  STDMETHODIMP get_all(IHTMLElementCollection** /*p*/) noexcept override { return E_NOTIMPL; }
  // HtmlDocument overrides this with the <body> of its tree, so this answer is not what a caller
  // of that class sees.
  STDMETHODIMP get_body(IHTMLElement** /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_activeElement(IHTMLElement** /*p*/) noexcept override { return E_NOTIMPL; }
  // HtmlDocument leaves the ready-made collections (images, applets, links, forms, anchors) at
  // this answer. A helper that wants the images can ask getElementsByTagName of IHTMLDocument3 for
  // "img" instead.
  STDMETHODIMP get_images(IHTMLElementCollection** /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_applets(IHTMLElementCollection** /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_links(IHTMLElementCollection** /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_forms(IHTMLElementCollection** /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_anchors(IHTMLElementCollection** /*p*/) noexcept override { return E_NOTIMPL; }
  // The parser keeps a page's title as the text inside its <title> element. These two accessors
  // are not connected to it: reading fails even when the page has a title, and writing changes
  // nothing in the tree.
  STDMETHODIMP put_title(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_title(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // Script elements are in the tree and can be found by tag name, but not through this collection.
  STDMETHODIMP get_scripts(IHTMLElementCollection** /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_designMode(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_designMode(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // The interface pointer is not set to null on failure, so a caller has to initialise it before
  // the call if it releases it without looking at the result.
  STDMETHODIMP get_selection(IHTMLSelectionObject** /*p*/) noexcept override { return E_NOTIMPL; }
  // Code that polls for a state such as "complete" gets a failure each time and no string, so a
  // waiting loop must treat the error as an end of its own.
  STDMETHODIMP get_readyState(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // Frames are reached another way here: a frame or iframe element answers QueryInterface for
  // IWebBrowser2, and that browser leads to the inner document.
  STDMETHODIMP get_frames(IHTMLFramesCollection2** /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_embeds(IHTMLElementCollection** /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_plugins(IHTMLElementCollection** /*p*/) noexcept override { return E_NOTIMPL; }
  // The colour setters take their VARIANT by value. By the COM rules an input argument stays the
  // caller's to clear, also when the call fails, and the stub neither keeps nor frees it. The same
  // holds for the other VARIANT and BSTR inputs below.
  STDMETHODIMP put_alinkColor(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_alinkColor(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_bgColor(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_bgColor(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_fgColor(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_fgColor(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_linkColor(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_linkColor(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_vlinkColor(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_vlinkColor(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_referrer(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // The address of the page is served by get_URL as a string; there is no location object to ask.
  STDMETHODIMP get_location(IHTMLLocation** /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_lastModified(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // Stays refused although HtmlDocument overrides the getter: the address is given once, when
  // Parse makes the document, and a put does not navigate.
  STDMETHODIMP put_URL(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  // Overridden by HtmlDocument, which keeps the address passed to Parse.
  STDMETHODIMP get_URL(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_domain(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_domain(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // No cookie is stored or returned. A caller that set its BSTR to null first can still pass it to
  // SysFreeString after the failure, as that accepts null.
  STDMETHODIMP put_cookie(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_cookie(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // This document-wide switch has no effect on elements: HtmlElement stores integer expandos
  // through its own setAttribute whatever is asked here.
  STDMETHODIMP put_expando(VARIANT_BOOL /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_expando(VARIANT_BOOL* /*p*/) noexcept override { return E_NOTIMPL; }
  // The parser reads each page as UTF-8, with Latin-1 for invalid bytes, before it looks at any
  // tag. A charset named in a <meta> element therefore changes nothing, and there is no value to
  // report here.
  STDMETHODIMP put_charset(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_charset(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_defaultCharset(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_defaultCharset(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_mimeType(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // The file properties are strings in this interface, the size included, so an override must hand
  // out a BSTR and not a number.
  STDMETHODIMP get_fileSize(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_fileCreatedDate(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_fileModifiedDate(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_fileUpdatedDate(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_security(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_protocol(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_nameProp(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // The array remains the caller's. A page cannot be extended through write; inside the test
  // program HtmlElement::AppendHtml adds markup to an element.
  STDMETHODIMP write(SAFEARRAY* /*psarray*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP writeln(SAFEARRAY* /*psarray*/) noexcept override { return E_NOTIMPL; }
  // Wrapped over two lines like the other long signatures; the parameter types still have to match
  // the header one by one, with three VARIANT values between the address and the result.
  STDMETHODIMP open(BSTR /*url*/, VARIANT /*name*/, VARIANT /*features*/, VARIANT /*replace*/,
                    IDispatch** /*pomWindowResult*/) noexcept override {
    return E_NOTIMPL;
  }
  // Methods without arguments fail too, rather than reporting success for doing nothing, so a
  // sequence of open, write and close fails at each step.
  STDMETHODIMP close() noexcept override { return E_NOTIMPL; }
  STDMETHODIMP clear() noexcept override { return E_NOTIMPL; }
  // The four yes-or-no queries leave their VARIANT_BOOL unwritten. A failure must not be read as
  // "no": the variable still holds what it held before the call.
  STDMETHODIMP queryCommandSupported(BSTR /*cmdID*/, VARIANT_BOOL* /*pfRet*/) noexcept override {
    return E_NOTIMPL;
  }
  STDMETHODIMP queryCommandEnabled(BSTR /*cmdID*/, VARIANT_BOOL* /*pfRet*/) noexcept override {
    return E_NOTIMPL;
  }
  STDMETHODIMP queryCommandState(BSTR /*cmdID*/, VARIANT_BOOL* /*pfRet*/) noexcept override {
    return E_NOTIMPL;
  }
  STDMETHODIMP queryCommandIndeterm(BSTR /*cmdID*/, VARIANT_BOOL* /*pfRet*/) noexcept override {
    return E_NOTIMPL;
  }
  // The text and value forms differ in their result type, a BSTR here and a VARIANT below, so the
  // caller frees them differently once an override fills them.
  STDMETHODIMP queryCommandText(BSTR /*cmdID*/, BSTR* /*pcmdText*/) noexcept override {
    return E_NOTIMPL;
  }
  STDMETHODIMP queryCommandValue(BSTR /*cmdID*/, VARIANT* /*pcmdValue*/) noexcept override {
    return E_NOTIMPL;
  }
  // No editing command runs, and the tree stays as it was parsed or later extended. The flag for
  // the command's result is not written either.
  STDMETHODIMP execCommand(BSTR /*cmdID*/, VARIANT_BOOL /*showUI*/, VARIANT /*value*/,
                           VARIANT_BOOL* /*pfRet*/) noexcept override {
    return E_NOTIMPL;
  }
  STDMETHODIMP execCommandShowHelp(BSTR /*cmdID*/, VARIANT_BOOL* /*pfRet*/) noexcept override {
    return E_NOTIMPL;
  }
  // New elements do not come from COM calls here. An HtmlElement is constructed from a parsed
  // HtmlNode together with its document and parent.
  STDMETHODIMP createElement(BSTR /*eTag*/, IHTMLElement** /*newElem*/) noexcept override {
    return E_NOTIMPL;
  }
  // The event properties from here to onselectstart drop what they are given. A handler put here
  // is not stored and no reference to it is taken, so it cannot fire and cannot be read back.
  STDMETHODIMP put_onhelp(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  // A caller that clears the VARIANT afterwards must have called VariantInit on it first, because
  // the failing getter does not set its type.
  STDMETHODIMP get_onhelp(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onclick(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onclick(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_ondblclick(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_ondblclick(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onkeyup(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onkeyup(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onkeydown(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onkeydown(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onkeypress(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onkeypress(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onmouseup(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onmouseup(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onmousedown(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onmousedown(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onmousemove(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onmousemove(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onmouseout(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onmouseout(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onmouseover(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onmouseover(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  // Code that waits for this event to learn that a page has loaded is refused at once, and
  // get_readyState above gives no state to poll in its place.
  STDMETHODIMP put_onreadystatechange(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onreadystatechange(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onafterupdate(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onafterupdate(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onrowexit(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onrowexit(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onrowenter(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onrowenter(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_ondragstart(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_ondragstart(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onselectstart(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onselectstart(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  // Elements hold no position or size, so there is nothing to look a point up in.
  STDMETHODIMP elementFromPoint(LONG /*x*/, LONG /*y*/,
                                IHTMLElement** /*elementHit*/) noexcept override {
    return E_NOTIMPL;
  }
  // With no window object, a helper cannot go from the document to the script methods of
  // IHTMLWindow2.
  STDMETHODIMP get_parentWindow(IHTMLWindow2** /*p*/) noexcept override { return E_NOTIMPL; }
  // HtmlElement keeps the declarations of its own "style" attribute only. The content of a <style>
  // element is plain text in the tree, with no style sheet object made from it.
  STDMETHODIMP get_styleSheets(IHTMLStyleSheetsCollection** /*p*/) noexcept override {
    return E_NOTIMPL;
  }
  STDMETHODIMP put_onbeforeupdate(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onbeforeupdate(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onerrorupdate(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onerrorupdate(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  // The element, collection and style interfaces declare a toString of their own, so each stub in
  // this header needs its own body for it.
  STDMETHODIMP toString(BSTR* /*String*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP createStyleSheet(BSTR /*bstrHref*/, LONG /*lIndex*/,
                                IHTMLStyleSheet** /*ppnewStyleSheet*/) noexcept override {
    return E_NOTIMPL;
  }
};

// The IHTMLDocument3 half of HtmlDocument. IHTMLDocument3 does not derive from IHTMLDocument2;
// both come from IDispatch on their own. The document thus holds two IUnknown bases, and one
// override of an IDispatch method serves both. QueryInterface has to return the same pointer each
// time it is asked for IUnknown, since COM clients compare that pointer to tell objects apart.
class HtmlDocument3Stub : public IHTMLDocument3 {
 public:
  // IHTMLDocument3
  STDMETHODIMP releaseCapture() noexcept override { return E_NOTIMPL; }
  STDMETHODIMP recalc(VARIANT_BOOL /*fForce*/) noexcept override { return E_NOTIMPL; }
  // A text node is a string in its parent's list of children and not a COM object, so there is no
  // IHTMLDOMNode to return.
  STDMETHODIMP createTextNode(BSTR /*text*/, IHTMLDOMNode** /*newTextNode*/) noexcept override {
    return E_NOTIMPL;
  }
  // Overridden by HtmlDocument with its root, the <html> element that the parser always supplies.
  STDMETHODIMP get_documentElement(IHTMLElement** /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_uniqueID(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // The failure comes back as the HRESULT, and the flag for the result is not written. No
  // reference is taken on the handler, so the caller's own reference is the one to release.
  STDMETHODIMP attachEvent(BSTR /*event*/, IDispatch* /*pDisp*/,
                           VARIANT_BOOL* /*pfResult*/) noexcept override {
    return E_NOTIMPL;
  }
  // Fails like attachEvent, so a helper that detaches its handlers while shutting down gets an
  // error here even though nothing was attached.
  STDMETHODIMP detachEvent(BSTR /*event*/, IDispatch* /*pDisp*/) noexcept override {
    return E_NOTIMPL;
  }
  // The event properties of this interface behave like those of IHTMLDocument2: a put stores
  // nothing, and a get leaves the VARIANT as it was.
  STDMETHODIMP put_onrowsdelete(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onrowsdelete(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onrowsinserted(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onrowsinserted(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_oncellchange(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_oncellchange(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_ondatasetchanged(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_ondatasetchanged(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_ondataavailable(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_ondataavailable(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_ondatasetcomplete(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_ondatasetcomplete(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onpropertychange(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onpropertychange(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_dir(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_dir(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_oncontextmenu(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_oncontextmenu(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onstop(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onstop(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  // The new fragment would be typed as a document of its own, IHTMLDocument2, and not as an
  // element.
  STDMETHODIMP createDocumentFragment(IHTMLDocument2** /*pNewDoc*/) noexcept override {
    return E_NOTIMPL;
  }
  // The link between a page and its frame runs downwards only: the frame element holds the inner
  // document, while HtmlDocument has no field for an outer one.
  STDMETHODIMP get_parentDocument(IHTMLDocument2** /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_enableDownload(VARIANT_BOOL /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_enableDownload(VARIANT_BOOL* /*p*/) noexcept override { return E_NOTIMPL; }
  // A <base> element is parsed like any other void element, and its address is not applied to
  // anything here.
  STDMETHODIMP put_baseUrl(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_baseUrl(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // Elements are walked from get_documentElement through get_children, which gives child elements;
  // text between them is not listed as nodes.
  STDMETHODIMP get_childNodes(IDispatch** /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_inheritStyleSheets(VARIANT_BOOL /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_inheritStyleSheets(VARIANT_BOOL* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onbeforeeditfocus(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onbeforeeditfocus(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  // Not overridden, unlike the two lookups below. To find elements by name, a caller walks the
  // elements and compares getAttribute.
  STDMETHODIMP getElementsByName(BSTR /*v*/,
                                 IHTMLElementCollection** /*pelColl*/) noexcept override {
    return E_NOTIMPL;
  }
  // HtmlDocument overrides this; its ElementById gives the first match in the tree when several
  // elements share an id.
  STDMETHODIMP getElementById(BSTR /*v*/, IHTMLElement** /*pel*/) noexcept override {
    return E_NOTIMPL;
  }
  // HtmlDocument overrides this as well, accepting any letter case and "*" for all elements.
  STDMETHODIMP getElementsByTagName(BSTR /*v*/,
                                    IHTMLElementCollection** /*pelColl*/) noexcept override {
    return E_NOTIMPL;
  }
};

// Base of HtmlElement, which overrides the calls a tree walk needs: attributes, id, class, tag
// name, parent, style, inner markup and text, and the two child collections. Most of the long list
// below is therefore the real answer of an element. A method is brought to life by declaring it in
// HtmlElement with the same signature; nothing has to change here.
class HtmlElementStub : public IHTMLElement {
 public:
  // IHTMLElement
  STDMETHODIMP setAttribute(BSTR /*strAttributeName*/, VARIANT /*AttributeValue*/,
                            LONG /*lFlags*/) noexcept override {
    return E_NOTIMPL;
  }
  // HtmlElement overrides the three attribute calls, and its document counts the reads and writes
  // among them.
  STDMETHODIMP getAttribute(BSTR /*strAttributeName*/, LONG /*lFlags*/,
                            VARIANT* /*AttributeValue*/) noexcept override {
    return E_NOTIMPL;
  }
  STDMETHODIMP removeAttribute(BSTR /*strAttributeName*/, LONG /*lFlags*/,
                               VARIANT_BOOL* /*pfSuccess*/) noexcept override {
    return E_NOTIMPL;
  }
  // The getter is overridden and the setter is not, so the class can be read through this property
  // but not changed. The same goes for id below.
  STDMETHODIMP put_className(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_className(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_id(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_id(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // Overridden to give upper case, although the tree stores tag names in lower case; comparisons
  // inside the test program use the lower-case form.
  STDMETHODIMP get_tagName(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // Overridden by HtmlElement, which keeps a plain pointer to its parent; the parent owns its
  // children.
  STDMETHODIMP get_parentElement(IHTMLElement** /*p*/) noexcept override { return E_NOTIMPL; }
  // HtmlElement overrides this. The style object is a member of the element and so lives exactly
  // as long as the element does.
  STDMETHODIMP get_style(IHTMLStyle** /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onhelp(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onhelp(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onclick(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onclick(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_ondblclick(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_ondblclick(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onkeydown(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onkeydown(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onkeyup(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onkeyup(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onkeypress(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onkeypress(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onmouseout(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onmouseout(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onmouseover(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onmouseover(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onmousemove(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onmousemove(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onmousedown(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onmousedown(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onmouseup(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onmouseup(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  // An element knows its document inside the program, but a COM caller cannot go from the element
  // back to it by this call and has to keep the document pointer it started from.
  STDMETHODIMP get_document(IDispatch** /*p*/) noexcept override { return E_NOTIMPL; }
  // This is the title property of one element, separate from the title of the document. A "title"
  // attribute in the markup is read with getAttribute.
  STDMETHODIMP put_title(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_title(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_language(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_language(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onselectstart(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onselectstart(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP scrollIntoView(VARIANT /*varargStart*/) noexcept override { return E_NOTIMPL; }
  // A caller can find out the same by following get_parentElement from the inner element until it
  // meets the outer one or the top of the tree.
  STDMETHODIMP contains(IHTMLElement* /*pChild*/, VARIANT_BOOL* /*pfResult*/) noexcept override {
    return E_NOTIMPL;
  }
  // The number is not given out, but get_all lists elements in document order, so a position can
  // be counted from there.
  STDMETHODIMP get_sourceIndex(LONG* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_recordNumber(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_lang(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_lang(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // There is no layout behind the offsets. As the LONG is left unwritten, code that ignores the
  // failure goes on with its own starting value, for example zero if it set that.
  STDMETHODIMP get_offsetLeft(LONG* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_offsetTop(LONG* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_offsetWidth(LONG* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_offsetHeight(LONG* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_offsetParent(IHTMLElement** /*p*/) noexcept override { return E_NOTIMPL; }
  // Markup can be read but not replaced by a COM caller; the getter below is overridden and
  // counted. The text property that follows is split the same way.
  STDMETHODIMP put_innerHTML(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_innerHTML(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_innerText(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_innerText(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // The outer forms are refused for reading too. A caller can get the content from get_innerHTML,
  // which does not include the element's own tag.
  STDMETHODIMP put_outerHTML(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_outerHTML(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_outerText(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_outerText(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // Neither insertion call alters the tree, so the pointers to elements that a helper holds are
  // not affected by them.
  STDMETHODIMP insertAdjacentHTML(BSTR /*where*/, BSTR /*html*/) noexcept override {
    return E_NOTIMPL;
  }
  STDMETHODIMP insertAdjacentText(BSTR /*where*/, BSTR /*text*/) noexcept override {
    return E_NOTIMPL;
  }
  STDMETHODIMP get_parentTextEdit(IHTMLElement** /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_isTextEdit(VARIANT_BOOL* /*p*/) noexcept override { return E_NOTIMPL; }
  // Fires no event and follows no link; the caller sees the failure.
  STDMETHODIMP click() noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_filters(IHTMLFiltersCollection** /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_ondragstart(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_ondragstart(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  // Belongs to IHTMLElement and is separate from the document's method of the same name.
  STDMETHODIMP toString(BSTR* /*String*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onbeforeupdate(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onbeforeupdate(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onafterupdate(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onafterupdate(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onerrorupdate(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onerrorupdate(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onrowexit(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onrowexit(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onrowenter(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onrowenter(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  // The data set events also appear in IHTMLDocument3 above. They are separate virtual functions,
  // so an override in HtmlDocument does not affect elements.
  STDMETHODIMP put_ondatasetchanged(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_ondatasetchanged(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_ondataavailable(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_ondataavailable(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_ondatasetcomplete(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_ondatasetcomplete(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_onfilterchange(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_onfilterchange(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  // Both are overridden by HtmlElement. They hand out an IDispatch, while get_all of the document
  // gives an IHTMLElementCollection directly, so a caller must use QueryInterface on this result
  // before it can index it.
  STDMETHODIMP get_children(IDispatch** /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_all(IDispatch** /*p*/) noexcept override { return E_NOTIMPL; }
};

// Base for the collections that MakeCollection returns. A concrete class has to supply the
// IUnknown and IDispatch methods, and get_length with item to be of use, since walking by index
// needs both.
class HtmlElementCollectionStub : public IHTMLElementCollection {
 public:
  // IHTMLElementCollection
  STDMETHODIMP toString(BSTR* /*String*/) noexcept override { return E_NOTIMPL; }
  // The length cannot be set: a collection lists the elements it was made with and does not resize
  // the page.
  STDMETHODIMP put_length(LONG /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_length(LONG* /*p*/) noexcept override { return E_NOTIMPL; }
  // The two underscores are right: the property is called _newEnum, and get_ is put in front of
  // it. Without an enumerator, "for each" loops over a collection fail, and callers count from 0
  // to the length less one instead.
  STDMETHODIMP get__newEnum(IUnknown** /*p*/) noexcept override { return E_NOTIMPL; }
  // Both arguments are VARIANT values, so an override has to look at their types to tell an index
  // from an id.
  STDMETHODIMP item(VARIANT /*name*/, VARIANT /*index*/, IDispatch** /*pdisp*/) noexcept override {
    return E_NOTIMPL;
  }
  // Filtering by tag is not offered on a collection; getElementsByTagName of the document covers
  // the whole page.
  STDMETHODIMP tags(VARIANT /*tagName*/, IDispatch** /*pdisp*/) noexcept override {
    return E_NOTIMPL;
  }
};

// Base of HtmlStyle, which overrides put_display, get_display and get_cssText. The other
// properties fail even when the page sets them: with style="color: red" get_color gives E_NOTIMPL,
// while get_cssText still contains "color: red". A test page can thus hold any inline style, but a
// helper sees it as a whole text and not property by property.
class HtmlStyleStub : public IHTMLStyle {
 public:
  // IHTMLStyle
  STDMETHODIMP put_fontFamily(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_fontFamily(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_fontStyle(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_fontStyle(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_fontVariant(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_fontVariant(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_fontWeight(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_fontWeight(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // The type follows the interface and not the look of the name: the size is a VARIANT, which can
  // carry a number or a string, while the other font properties around it are strings.
  STDMETHODIMP put_fontSize(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_fontSize(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_font(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_font(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_color(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_color(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  // The shorthand is a property of its own here. Nothing splits it into the single background
  // properties that follow or builds it from them.
  STDMETHODIMP put_background(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_background(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_backgroundColor(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_backgroundColor(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_backgroundImage(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_backgroundImage(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_backgroundRepeat(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_backgroundRepeat(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_backgroundAttachment(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_backgroundAttachment(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_backgroundPosition(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_backgroundPosition(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // The X and Y parts take a VARIANT, though the combined position above takes a BSTR; an override
  // written with the wrong one of the two does not compile.
  STDMETHODIMP put_backgroundPositionX(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_backgroundPositionX(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_backgroundPositionY(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_backgroundPositionY(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_wordSpacing(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_wordSpacing(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_letterSpacing(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_letterSpacing(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_textDecoration(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_textDecoration(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // These flags are views of the one text-decoration property. They report no state here, and a
  // VARIANT_BOOL left unwritten must not be taken for "off".
  STDMETHODIMP put_textDecorationNone(VARIANT_BOOL /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_textDecorationNone(VARIANT_BOOL* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_textDecorationUnderline(VARIANT_BOOL /*v*/) noexcept override {
    return E_NOTIMPL;
  }
  STDMETHODIMP get_textDecorationUnderline(VARIANT_BOOL* /*p*/) noexcept override {
    return E_NOTIMPL;
  }
  STDMETHODIMP put_textDecorationOverline(VARIANT_BOOL /*v*/) noexcept override {
    return E_NOTIMPL;
  }
  STDMETHODIMP get_textDecorationOverline(VARIANT_BOOL* /*p*/) noexcept override {
    return E_NOTIMPL;
  }
  STDMETHODIMP put_textDecorationLineThrough(VARIANT_BOOL /*v*/) noexcept override {
    return E_NOTIMPL;
  }
  STDMETHODIMP get_textDecorationLineThrough(VARIANT_BOOL* /*p*/) noexcept override {
    return E_NOTIMPL;
  }
  STDMETHODIMP put_textDecorationBlink(VARIANT_BOOL /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_textDecorationBlink(VARIANT_BOOL* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_verticalAlign(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_verticalAlign(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_textTransform(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_textTransform(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_textAlign(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_textAlign(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_textIndent(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_textIndent(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_lineHeight(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_lineHeight(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  // The four sides take a VARIANT and the shorthand after them a BSTR. Padding repeats the same
  // pattern.
  STDMETHODIMP put_marginTop(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_marginTop(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_marginRight(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_marginRight(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_marginBottom(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_marginBottom(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_marginLeft(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_marginLeft(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_margin(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_margin(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_paddingTop(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_paddingTop(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_paddingRight(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_paddingRight(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_paddingBottom(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_paddingBottom(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_paddingLeft(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_paddingLeft(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_padding(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_padding(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // The border shorthands, for the whole border and for one side, are strings throughout; the
  // single colours and widths of a side further down are VARIANT values.
  STDMETHODIMP put_border(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_border(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_borderTop(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_borderTop(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_borderRight(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_borderRight(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_borderBottom(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_borderBottom(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_borderLeft(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_borderLeft(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_borderColor(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_borderColor(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_borderTopColor(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_borderTopColor(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_borderRightColor(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_borderRightColor(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_borderBottomColor(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_borderBottomColor(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_borderLeftColor(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_borderLeftColor(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_borderWidth(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_borderWidth(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_borderTopWidth(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_borderTopWidth(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_borderRightWidth(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_borderRightWidth(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_borderBottomWidth(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_borderBottomWidth(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_borderLeftWidth(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_borderLeftWidth(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  // Unlike colour and width, the border style is a string for the single sides as well.
  STDMETHODIMP put_borderStyle(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_borderStyle(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_borderTopStyle(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_borderTopStyle(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_borderRightStyle(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_borderRightStyle(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_borderBottomStyle(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_borderBottomStyle(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_borderLeftStyle(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_borderLeftStyle(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // Width and height appear three times in this interface: here as a VARIANT, and below as pixel
  // values in LONG and as float values. All three are refused, so no form can be used in place of
  // another.
  STDMETHODIMP put_width(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_width(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_height(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_height(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  // Stands for the CSS property "float", whose name is a reserved word in C++ and in scripts.
  STDMETHODIMP put_styleFloat(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_styleFloat(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // The CSS property "clear", unrelated to the clear method of the document.
  STDMETHODIMP put_clear(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_clear(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // Overridden by HtmlStyle and counted there as a write by a script. It is the one style property
  // a helper can change, so tests recognise a hidden element by it.
  STDMETHODIMP put_display(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_display(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // A helper that hides an element by visibility gets a failure, and the element does not count as
  // hidden: IsHidden looks at display alone, on the element and its ancestors.
  STDMETHODIMP put_visibility(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_visibility(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_listStyleType(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_listStyleType(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_listStylePosition(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_listStylePosition(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_listStyleImage(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_listStyleImage(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_listStyle(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_listStyle(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_whiteSpace(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_whiteSpace(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // Setting a position moves nothing: PaintDocument places each element's text on a line of its
  // own, whatever offsets a helper tries to give.
  STDMETHODIMP put_top(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_top(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_left(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_left(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  // There is no setter beside this getter because IHTMLStyle declares position as read-only; a
  // put_position marked override would not compile.
  STDMETHODIMP get_position(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_zIndex(VARIANT /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_zIndex(VARIANT* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_overflow(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_overflow(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_pageBreakBefore(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_pageBreakBefore(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_pageBreakAfter(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_pageBreakAfter(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // The text can be read, as HtmlStyle overrides the getter, but not written. A helper therefore
  // cannot replace the whole inline style, or set display by way of it.
  STDMETHODIMP put_cssText(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_cssText(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // The pixel properties use LONG, with no unit and no way to say "not set" other than the failure
  // itself.
  STDMETHODIMP put_pixelTop(LONG /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_pixelTop(LONG* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_pixelLeft(LONG /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_pixelLeft(LONG* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_pixelWidth(LONG /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_pixelWidth(LONG* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_pixelHeight(LONG /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_pixelHeight(LONG* /*p*/) noexcept override { return E_NOTIMPL; }
  // The same four measures once more as float, so an override of these cannot share a signature
  // with the pixel forms.
  STDMETHODIMP put_posTop(float /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_posTop(float* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_posLeft(float /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_posLeft(float* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_posWidth(float /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_posWidth(float* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_posHeight(float /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_posHeight(float* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_cursor(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_cursor(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_clip(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_clip(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // A filter is not applied, so an element made transparent this way would still be painted as
  // visible.
  STDMETHODIMP put_filter(BSTR /*v*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_filter(BSTR* /*p*/) noexcept override { return E_NOTIMPL; }
  // These take a style property by name and are separate from the attribute calls of the element.
  // HtmlStyle does not override them, so setting "display" by name fails here, whereas put_display
  // works.
  STDMETHODIMP setAttribute(BSTR /*strAttributeName*/, VARIANT /*AttributeValue*/,
                            LONG /*lFlags*/) noexcept override {
    return E_NOTIMPL;
  }
  STDMETHODIMP getAttribute(BSTR /*strAttributeName*/, LONG /*lFlags*/,
                            VARIANT* /*AttributeValue*/) noexcept override {
    return E_NOTIMPL;
  }
  STDMETHODIMP removeAttribute(BSTR /*strAttributeName*/, LONG /*lFlags*/,
                               VARIANT_BOOL* /*pfSuccess*/) noexcept override {
    return E_NOTIMPL;
  }
  STDMETHODIMP toString(BSTR* /*String*/) noexcept override { return E_NOTIMPL; }
};

}  // namespace veloxa::standin
